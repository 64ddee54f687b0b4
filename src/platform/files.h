// The seam to the operating system for the file work of fs.ensureDirWritable
// and the account lookup: reading a file, status queries, directory creation,
// the ownership change, and the process's own ids and environment.
//
// Paths are byte strings handed to the system unchanged; one holding a NUL
// byte cannot be named to the system and fails with "invalid argument".
// Failures come back as SysError; the portable code says which operation on
// which path failed. Every call here is repeated while the system reports
// an interruption by a signal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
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

enum class FileKind { kDirectory, kOther };

// The kind of what path names, following symbolic links (stat).
[[nodiscard]] Result<FileKind> fileKind(std::string_view path);
// The kind of path itself, a final symbolic link not followed (lstat).
[[nodiscard]] Result<FileKind> linkKind(std::string_view path);

// Creates one directory; mode is reduced by the process's umask.
[[nodiscard]] Result<void> makeDirectory(std::string_view path, std::uint32_t mode);

// Makes uid the owner of the directory that path names, following symbolic
// links, and leaves its group alone. The change goes through a descriptor
// of the directory, so a path swapped for something else after the caller
// made it cannot redirect the change: a path that no longer names a
// directory fails with "not a directory".
[[nodiscard]] Result<void> changeDirectoryOwner(std::string_view path, std::uint32_t uid);

std::uint32_t realUserId();
std::uint32_t realGroupId();

// The value of an environment variable; empty when it is not set.
std::string_view environmentVariable(const char* name);

}  // namespace fshelper::sys
