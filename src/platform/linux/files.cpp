// The Linux backend of the file operations.
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "errors/sys_error.h"
#include "platform/linux/errno_translation.h"
#include "platform/linux/syscalls.h"

namespace fshelper::sys {

namespace {

// The system reads a path up to its first NUL; a path holding one would
// silently name another object.
Result<std::string> terminatedPath(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return fail(SysError::make(errc::kInvalidArgument));
  return std::string(path);
}

// Runs a system call until it does anything but fail with EINTR.
template <class Call>
auto repeatOnInterrupt(Call call) {
  for (;;) {
    const auto result = call();
    if (result >= 0 || errno != EINTR) return result;
  }
}

Result<FileKind> kindOf(std::string_view path, bool followLinks) {
  const Result<std::string> terminated = terminatedPath(path);
  if (!terminated) return fail(terminated.error());
  struct stat status {};
  const int rc = repeatOnInterrupt([&] {
    return followLinks ? syscalls.stat(terminated->c_str(), &status)
                       : syscalls.lstat(terminated->c_str(), &status);
  });
  if (rc != 0) return fail(sysErrorFromErrno(errno));
  return S_ISDIR(status.st_mode) ? FileKind::kDirectory : FileKind::kOther;
}

}  // namespace

Result<ReadOnlyFile> ReadOnlyFile::open(std::string_view path) {
  const Result<std::string> terminated = terminatedPath(path);
  if (!terminated) return fail(terminated.error());
  const int fd =
      repeatOnInterrupt([&] { return syscalls.open(terminated->c_str(), O_RDONLY | O_CLOEXEC, 0); });
  if (fd < 0) return fail(sysErrorFromErrno(errno));
  return ReadOnlyFile(fd);
}

ReadOnlyFile::~ReadOnlyFile() {
  // Not repeated: on Linux the descriptor is gone even when close reports EINTR.
  if (fd_ >= 0) syscalls.close(fd_);
}

Result<std::size_t> ReadOnlyFile::readSome(std::span<char> buffer) {
  const ssize_t count = repeatOnInterrupt([&] { return syscalls.read(fd_, buffer.data(), buffer.size()); });
  if (count < 0) return fail(sysErrorFromErrno(errno));
  return static_cast<std::size_t>(count);
}

Result<FileKind> fileKind(std::string_view path) { return kindOf(path, true); }

Result<FileKind> linkKind(std::string_view path) { return kindOf(path, false); }

Result<void> makeDirectory(std::string_view path, std::uint32_t mode) {
  const Result<std::string> terminated = terminatedPath(path);
  if (!terminated) return fail(terminated.error());
  const int rc =
      repeatOnInterrupt([&] { return syscalls.mkdir(terminated->c_str(), static_cast<mode_t>(mode)); });
  if (rc != 0) return fail(sysErrorFromErrno(errno));
  return {};
}

Result<void> changeDirectoryOwner(std::string_view path, std::uint32_t uid) {
  const Result<std::string> terminated = terminatedPath(path);
  if (!terminated) return fail(terminated.error());
  // O_PATH asks for no access to the directory itself, only for a handle on
  // the very object that the path names now.
  const int fd = repeatOnInterrupt(
      [&] { return syscalls.open(terminated->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0); });
  if (fd < 0) return fail(sysErrorFromErrno(errno));
  const int rc = repeatOnInterrupt([&] {
    return syscalls.fchownat(fd, "", static_cast<uid_t>(uid), static_cast<gid_t>(-1), AT_EMPTY_PATH);
  });
  const int savedErrno = errno;
  syscalls.close(fd);
  if (rc != 0) return fail(sysErrorFromErrno(savedErrno));
  return {};
}

std::uint32_t realUserId() { return static_cast<std::uint32_t>(::getuid()); }

std::uint32_t realGroupId() { return static_cast<std::uint32_t>(::getgid()); }

std::string_view environmentVariable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string_view(value) : std::string_view();
}

}  // namespace fshelper::sys
