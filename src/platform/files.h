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
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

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

enum class FileKind { kDirectory, kSymbolicLink, kOther };

// The permission bits of FileStatus::permissions that say who may rename
// the entries of a directory: the group, everyone, and the sticky bit,
// which limits renaming to the owners of the entry and of the directory.
// The values are POSIX's.
namespace permission {
inline constexpr std::uint32_t kGroupWrite = 0020;
inline constexpr std::uint32_t kOthersWrite = 0002;
inline constexpr std::uint32_t kSticky = 01000;
}  // namespace permission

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

// Runs work, whose calls above may wait for good on a file system whose
// server stopped answering, within limit in all, without holding the
// process in such a call. When a call has not come back in time, the result
// is what work gives when that call, and every call after it, fails with
// "operation timed out" (ETIMEDOUT); what was done stays done. work reads
// the system only through the calls above, so that it takes the same way
// given the same answers, and it can be repeated: when the system takes
// away the first run without an answer (a helper out of memory, say), work
// runs again, unbounded.
[[nodiscard]] Result<void> boundedFileWork(std::chrono::milliseconds limit,
                                           Result<void> (*work)(void* context), void* context);

template <class Work>
[[nodiscard]] Result<void> boundedFileWork(std::chrono::milliseconds limit, Work& work) {
  return boundedFileWork(
      limit, [](void* context) { return (*static_cast<Work*>(context))(); }, &work);
}

// The longest path, in bytes, that the system takes in one call, and the
// most symbolic links it follows while it resolves one path.
extern const std::size_t kLongestPath;
extern const int kMostLinksFollowed;

}  // namespace fshelper::sys
