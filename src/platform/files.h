// The seam to the operating system for files: reading a file, handles on
// directories and links with their status, directory creation and the
// ownership change, as fs.ensureDirWritable and the account lookup use them.
//
// Paths and names are byte strings handed to the system unchanged; one
// holding a NUL byte cannot be named to the system and fails with "invalid
// argument".
// Failures come back as SysError; the portable code says which operation on
// which path failed. Every call here is repeated while the system reports
// an interruption by a signal.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/error.h"

namespace fshelper::sys {

// A handle on one file-system object, released when the handle goes away:
// the one type that owns what the system hands out for an opened object (a
// descriptor on Linux). openRoot and openChild take it without opening the
// object for reading or writing (O_PATH on Linux): the directory walk of
// fs.ensureDirWritable goes from handle to handle, so that every step names
// one entry of a directory it holds, and nothing is resolved by path a
// second time.
class FileHandle {
 public:
  // The process's working directory, as the system names it; nothing is
  // opened and nothing released.
  static FileHandle workingDirectory();

  FileHandle(FileHandle&& other) noexcept : fd_(other.fd_), owned_(other.owned_) { other.owned_ = false; }
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle();

  // The backend's own number for the handle.
  int native() const { return fd_; }
  // The same object, for as long as this handle lives; released by this one.
  FileHandle borrow() const { return FileHandle(fd_, false); }

  explicit FileHandle(int fd, bool owned = true) : fd_(fd), owned_(owned) {}

 private:
  int fd_;
  bool owned_;
};

// A file opened for reading only, closed when the object goes away. The
// descriptor is close-on-exec.
class ReadOnlyFile {
 public:
  [[nodiscard]] static Result<ReadOnlyFile> open(std::string_view path);

  // Reads up to buffer.size() bytes; 0 means the end of the file.
  [[nodiscard]] Result<std::size_t> readSome(std::span<char> buffer);

 private:
  explicit ReadOnlyFile(FileHandle handle) : handle_(std::move(handle)) {}
  FileHandle handle_;
};

// The names in the directory at path, "." and ".." left out, in the
// system's order. Reading a directory counts as reading a file for
// bounded work.
[[nodiscard]] Result<std::vector<std::string>> directoryEntryNames(std::string_view path);

enum class FileKind { kDirectory, kSymbolicLink, kOther };

// The permission bits of FileStatus::permissions that say who may rename
// the entries of a directory: the group, everyone, and the sticky bit,
// which limits renaming to the owners of the entry and of the directory.
// The values are POSIX's.
namespace permission {
inline constexpr std::uint32_t kOwnerWrite = 0200;
inline constexpr std::uint32_t kGroupWrite = 0020;
inline constexpr std::uint32_t kOthersWrite = 0002;
inline constexpr std::uint32_t kSticky = 01000;
inline constexpr std::uint32_t kSetGroupId = 02000;
}  // namespace permission

// A moment as the system stamps files with it: seconds and nanoseconds
// since 1970-01-01 00:00 UTC.
struct FileTime {
  std::int64_t seconds = 0;
  std::uint32_t nanoseconds = 0;

  friend auto operator<=>(const FileTime&, const FileTime&) = default;
};

// What a handle's status says of the object itself, a link not followed.
struct FileStatus {
  FileKind kind = FileKind::kOther;
  std::uint32_t owner = 0;
  std::uint32_t group = 0;
  // The permission bits, the set-id and sticky bits included (07777).
  std::uint32_t permissions = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

// The root directory.
[[nodiscard]] Result<FileHandle> openRoot();
// The entry name of the directory dir when it is a directory; nothing when
// it is anything else, a symbolic link included, which is not followed.
// name holds no '/'; "." and ".." are the directory itself and its parent
// ("/" is its own parent).
[[nodiscard]] Result<std::optional<FileHandle>> openChildDirectory(const FileHandle& dir,
                                                                   std::string_view name);
// The entry name of dir, whatever it is; a symbolic link is not followed.
[[nodiscard]] Result<FileHandle> openChild(const FileHandle& dir, std::string_view name);
// The status of the object that handle holds.
[[nodiscard]] Result<FileStatus> statusOf(const FileHandle& handle);
// The text of the symbolic link that handle holds.
[[nodiscard]] Result<std::string> readLink(const FileHandle& handle);
// Creates the directory name in dir; mode is reduced by the process's umask.
[[nodiscard]] Result<void> makeDirectory(const FileHandle& dir, std::string_view name, std::uint32_t mode);
// Makes uid the owner of what handle holds, and leaves its group alone.
[[nodiscard]] Result<void> changeOwner(const FileHandle& handle, std::uint32_t uid);

// What the kernel alone sets of the object that handle holds, which no user
// can forge: when the file system made it (its birth time), and whether it
// is the root of a mount, a bind mount's included. Each is nothing where
// the file system or the system does not say.
struct FileOrigin {
  std::optional<FileTime> born;
  std::optional<bool> mountRoot;
};
[[nodiscard]] Result<FileOrigin> originOf(const FileHandle& handle);

// The clock the system stamps new files with, read for a bound on such a
// stamp: no file made after a read of kEarliestFromNow is stamped earlier
// than it, and no file made before a read of kLatestSoFar later than it,
// whatever the file system's time granularity. (A file system whose
// granularity is coarser than the clock's may stamp a file made just after
// a read of kEarliestFromNow earlier than it: that stamp proves nothing,
// and nothing is taken from it.)
enum class StampBound : std::uint8_t { kEarliestFromNow, kLatestSoFar };
[[nodiscard]] Result<FileTime> stampClock(StampBound bound);

// Whether the directory that handle holds has no entries besides "." and
// "..".
[[nodiscard]] Result<bool> isEmptyDirectory(const FileHandle& handle);

// Who the access ACL of a directory lets write it, besides its owner and
// everyone (whose entries are the permission bits): the named users and
// groups, and the owning group, whose entries grant writing within the
// mask.
struct AccessAcl {
  std::vector<std::uint32_t> users;
  std::vector<std::uint32_t> groups;
  bool owningGroup = false;

  friend bool operator==(const AccessAcl&, const AccessAcl&) = default;
};

// The access ACL of the directory that handle holds; nothing when it has
// none beyond its permission bits.
[[nodiscard]] Result<std::optional<AccessAcl>> accessAclOf(const FileHandle& handle);
// Whether the object that handle holds lies on the proc file system.
[[nodiscard]] Result<bool> onProcFileSystem(const FileHandle& handle);

// The calls above as one object, so that the directory walk can run
// against another file system than the system's: an in-memory one in the
// unit tests. Handles that such a file system hands out own nothing.
class Files {
 public:
  virtual ~Files() = default;
  [[nodiscard]] virtual Result<FileHandle> openRoot() = 0;
  [[nodiscard]] virtual Result<std::optional<FileHandle>> openChildDirectory(const FileHandle& dir,
                                                                             std::string_view name) = 0;
  [[nodiscard]] virtual Result<FileHandle> openChild(const FileHandle& dir, std::string_view name) = 0;
  [[nodiscard]] virtual Result<FileStatus> statusOf(const FileHandle& handle) = 0;
  [[nodiscard]] virtual Result<std::string> readLink(const FileHandle& handle) = 0;
  [[nodiscard]] virtual Result<void> makeDirectory(const FileHandle& dir, std::string_view name,
                                                   std::uint32_t mode) = 0;
  [[nodiscard]] virtual Result<void> changeOwner(const FileHandle& handle, std::uint32_t uid) = 0;
  [[nodiscard]] virtual Result<FileOrigin> originOf(const FileHandle& handle) = 0;
  [[nodiscard]] virtual Result<FileTime> stampClock(StampBound bound) = 0;
  [[nodiscard]] virtual Result<bool> isEmptyDirectory(const FileHandle& handle) = 0;
  [[nodiscard]] virtual Result<std::optional<AccessAcl>> accessAclOf(const FileHandle& handle) = 0;
  [[nodiscard]] virtual Result<bool> onProcFileSystem(const FileHandle& handle) = 0;
  // The working directory, where a relative path starts.
  virtual FileHandle workingDirectory() = 0;
};

// The system's file system: the calls above.
Files& systemFiles();

// The calls above, for saying which one bounded work was in when it
// stopped answering. Closing a file is not noted apart: a stall in closing
// the file that ReadOnlyFile read counts as its read.
enum class FileCall : std::uint8_t {
  kNone,
  kOpenChild,
  kStatus,
  kReadLink,
  kMakeDirectory,
  kChangeOwner,
  kOpenFile,
  kReadFile,
};

// Where bounded work stopped: the step it had noted last (noteWorkStep),
// the call it was in, and why: "operation timed out" when the call had not
// come back within the limit, "interrupted system call" when what ran the
// work was ended from outside. Step 0 and no call: the work never began,
// for the system offered nowhere to run it bounded, and the cause is the
// system's reason (such as "resource temporarily unavailable").
struct WorkStall {
  std::uint32_t step = 0;
  FileCall call = FileCall::kNone;
  ErrorRef cause;
};

// Tells bounded work which step of its own it is taking, for WorkStall.
// Costs a store, and a little more at a step of the work's places; does
// nothing outside bounded work.
void noteWorkStep(std::uint32_t step);

// A place where bounded work may wait: a path that it looks up or reads,
// the step it notes before it goes there, and the call it makes there.
struct WorkPlace {
  std::string_view path;
  std::uint32_t step = 0;
  FileCall call = FileCall::kNone;
};

// Runs work, whose calls above may wait for good on a file system whose
// server stopped answering, within limit of the run's start, without
// holding the process in such a call. When a call has not come back in
// time, or the work was ended from outside, the result is what
// describeStall makes of where it stopped; what was done stays done, and
// the work is not run again. The work runs once, elsewhere than the caller
// (a helper process on Linux): it may read anything, but it must not write
// what outlives it except through its result. When the system offers
// nowhere else to run it, it does not run: the result is what
// describeStall makes of a work that never began. A clock the system will
// not read is an error.
//
// places are where the work may wait, in the order it goes there. Where
// the backend knows beforehand that one of them waits on a file system
// that has stopped answering (on Linux: a FUSE connection that an earlier
// run left a helper stuck on), the work is not run at all, so that it
// leaves nothing more behind: the result is what describeStall makes of
// the first such place, its step and call, with "operation timed out".
// The backend may also use them to let later runs know where this one
// waits.
[[nodiscard]] Result<void> boundedFileWork(std::chrono::milliseconds limit,
                                           const std::function<Result<void>()>& work,
                                           const std::function<ErrorRef(const WorkStall&)>& describeStall,
                                           std::span<const WorkPlace> places = {});

// The longest path, in bytes, that the system takes in one call, and the
// most symbolic links it follows while it resolves one path.
extern const std::size_t kLongestPath;
extern const int kMostLinksFollowed;

}  // namespace fshelper::sys
