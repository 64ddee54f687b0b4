// The seam to the operating system for the file work of fs.ensureDirWritable
// and the account lookup: reading a file, handles on directories and links
// with their status, directory creation, the ownership change, and the
// process's own ids and environment.
//
// Paths and names are byte strings handed to the system unchanged; one
// holding a NUL byte cannot be named to the system and fails with "invalid
// argument".
// Failures come back as SysError; the portable code says which operation on
// which path failed. Every call here is repeated while the system reports
// an interruption by a signal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "errors/error.h"

namespace fshelper::sys {

// A file opened for reading only, closed when the object goes away. The
// descriptor is close-on-exec.
class ReadOnlyFile {
 public:
  [[nodiscard]] static Result<ReadOnlyFile> open(std::string_view path);

  ReadOnlyFile(ReadOnlyFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  ReadOnlyFile& operator=(ReadOnlyFile&&) = delete;
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
  ~ReadOnlyFile();

  // Reads up to buffer.size() bytes; 0 means the end of the file.
  [[nodiscard]] Result<std::size_t> readSome(std::span<char> buffer);

 private:
  explicit ReadOnlyFile(int fd) : fd_(fd) {}
  int fd_;
};

// A handle on one file-system object, taken without opening the object
// for reading or writing (O_PATH on Linux), and released when the handle
// goes away. The directory walk of fs.ensureDirWritable goes from handle to
// handle, so that every step names one entry of a directory it holds, and
// nothing is resolved by path a second time.
class PathHandle {
 public:
  // The process's working directory, as the system names it; nothing is
  // opened and nothing released.
  static PathHandle workingDirectory();

  PathHandle(PathHandle&& other) noexcept : fd_(other.fd_), owned_(other.owned_) { other.owned_ = false; }
  PathHandle& operator=(PathHandle&& other) noexcept;
  PathHandle(const PathHandle&) = delete;
  PathHandle& operator=(const PathHandle&) = delete;
  ~PathHandle();

  // The backend's own number for the handle.
  int native() const { return fd_; }
  // The same object, for as long as this handle lives; released by this one.
  PathHandle borrow() const { return PathHandle(fd_, false); }

  explicit PathHandle(int fd, bool owned = true) : fd_(fd), owned_(owned) {}

 private:
  int fd_;
  bool owned_;
};

enum class FileKind { kDirectory, kSymbolicLink, kOther };

// What a handle's status says of the object itself, a link not followed.
struct FileStatus {
  FileKind kind = FileKind::kOther;
  std::uint32_t owner = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

// The root directory.
[[nodiscard]] Result<PathHandle> openRoot();
// The entry name of the directory dir when it is a directory; nothing when
// it is anything else, a symbolic link included, which is not followed.
// name holds no '/'; "." and ".." are the directory itself and its parent
// ("/" is its own parent).
[[nodiscard]] Result<std::optional<PathHandle>> openChildDirectory(const PathHandle& dir,
                                                                   std::string_view name);
// The entry name of dir, whatever it is; a symbolic link is not followed.
[[nodiscard]] Result<PathHandle> openChild(const PathHandle& dir, std::string_view name);
// The status of the object that handle holds.
[[nodiscard]] Result<FileStatus> statusOf(const PathHandle& handle);
// The text of the symbolic link that handle holds.
[[nodiscard]] Result<std::string> readLink(const PathHandle& handle);
// Creates the directory name in dir; mode is reduced by the process's umask.
[[nodiscard]] Result<void> makeDirectory(const PathHandle& dir, std::string_view name, std::uint32_t mode);
// Makes uid the owner of what handle holds, and leaves its group alone.
[[nodiscard]] Result<void> changeOwner(const PathHandle& handle, std::uint32_t uid);

// A file system whose server has stopped answering would keep any call
// above waiting for ever, and the run with it. From boundFileCalls on, the
// calls of the process share one budget of kFileCallsTimeoutSeconds: a
// call not answered by its end fails with ETIMEDOUT ("operation timed
// out"), and so does every call after it; what was done stays done. What
// the system does with a call given up is its own affair
// (docs/RELIABILITY.md).
inline constexpr int kFileCallsTimeoutSeconds = 5;
void boundFileCalls();

// The longest path, in bytes, that the system takes in one call, and the
// most symbolic links it follows while it resolves one path.
extern const std::size_t kLongestPath;
extern const int kMostLinksFollowed;

std::uint32_t realUserId();
std::uint32_t realGroupId();
std::uint32_t effectiveUserId();

// The value of an environment variable; empty when it is not set.
std::string_view environmentVariable(const char* name);

}  // namespace fshelper::sys
