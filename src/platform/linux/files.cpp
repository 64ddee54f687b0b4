// The Linux backend of the file operations.
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "errors/sys_error.h"
#include "platform/linux/bounded_file_work.h"
#include "platform/linux/errno_translation.h"
#include "platform/linux/syscalls.h"

namespace fshelper::sys {

static_assert(permission::kGroupWrite == S_IWGRP && permission::kOthersWrite == S_IWOTH &&
              permission::kSticky == S_ISVTX);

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

}  // namespace

Result<ReadOnlyFile> ReadOnlyFile::open(std::string_view path) {
  const Result<std::string> terminated = terminatedPath(path);
  if (!terminated) return fail(terminated.error());
  noteFileCall(FileCall::kOpenFile);
  const int fd =
      repeatOnInterrupt([&] { return syscalls.open(terminated->c_str(), O_RDONLY | O_CLOEXEC, 0); });
  if (fd < 0) return fail(sysErrorFromErrno(errno));
  return ReadOnlyFile(FileHandle(fd));
}

Result<std::size_t> ReadOnlyFile::readSome(std::span<char> buffer) {
  noteFileCall(FileCall::kReadFile);
  const ssize_t count =
      repeatOnInterrupt([&] { return syscalls.read(handle_.native(), buffer.data(), buffer.size()); });
  if (count < 0) return fail(sysErrorFromErrno(errno));
  return static_cast<std::size_t>(count);
}

FileHandle FileHandle::workingDirectory() { return FileHandle(AT_FDCWD, false); }

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    if (owned_) syscalls.close(fd_);
    fd_ = other.fd_;
    owned_ = other.owned_;
    other.owned_ = false;
  }
  return *this;
}

FileHandle::~FileHandle() {
  // Not repeated: on Linux the descriptor is gone even when close reports EINTR.
  if (owned_) syscalls.close(fd_);
}

namespace {

// One openat of a bare name, so that no step of it can follow a link: the
// descriptor, or -errno.
int openAt(int dirFd, std::string_view name, int flags) {
  if (name.find('\0') != std::string_view::npos) return -EINVAL;
  const std::string terminated(name);
  noteFileCall(FileCall::kOpenChild);
  const int fd = repeatOnInterrupt(
      [&] { return syscalls.openat(dirFd, terminated.c_str(), flags | O_PATH | O_NOFOLLOW | O_CLOEXEC, 0); });
  return fd >= 0 ? fd : -errno;
}

}  // namespace

Result<FileHandle> openRoot() {
  noteFileCall(FileCall::kOpenChild);
  const int fd =
      repeatOnInterrupt([] { return syscalls.openat(AT_FDCWD, "/", O_PATH | O_DIRECTORY | O_CLOEXEC, 0); });
  if (fd < 0) return fail(sysErrorFromErrno(errno));
  return FileHandle(fd);
}

Result<std::optional<FileHandle>> openChildDirectory(const FileHandle& dir, std::string_view name) {
  const int fd = openAt(dir.native(), name, O_DIRECTORY);
  if (fd >= 0) return std::optional<FileHandle>(FileHandle(fd));
  // O_DIRECTORY refuses anything else, and a link that O_NOFOLLOW keeps.
  if (fd == -ENOTDIR || fd == -ELOOP) return std::optional<FileHandle>();
  return fail(sysErrorFromErrno(-fd));
}

Result<FileHandle> openChild(const FileHandle& dir, std::string_view name) {
  const int fd = openAt(dir.native(), name, 0);
  if (fd < 0) return fail(sysErrorFromErrno(-fd));
  return FileHandle(fd);
}

Result<FileStatus> statusOf(const FileHandle& handle) {
  struct stat status {};
  noteFileCall(FileCall::kStatus);
  const int rc = repeatOnInterrupt(
      [&] { return syscalls.fstatat(handle.native(), "", &status, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW); });
  if (rc != 0) return fail(sysErrorFromErrno(errno));
  FileKind kind = FileKind::kOther;
  if (S_ISDIR(status.st_mode)) kind = FileKind::kDirectory;
  if (S_ISLNK(status.st_mode)) kind = FileKind::kSymbolicLink;
  return FileStatus{.kind = kind,
                    .owner = static_cast<std::uint32_t>(status.st_uid),
                    .group = static_cast<std::uint32_t>(status.st_gid),
                    .permissions = static_cast<std::uint32_t>(status.st_mode & 07777),
                    .device = static_cast<std::uint64_t>(status.st_dev),
                    .inode = static_cast<std::uint64_t>(status.st_ino)};
}

Result<std::string> readLink(const FileHandle& handle) {
  // The system keeps no link text longer than a path.
  std::string text(PATH_MAX, '\0');
  noteFileCall(FileCall::kReadLink);
  const ssize_t length =
      repeatOnInterrupt([&] { return syscalls.readlinkat(handle.native(), "", text.data(), text.size()); });
  if (length < 0) return fail(sysErrorFromErrno(errno));
  text.resize(static_cast<std::size_t>(length));
  return text;
}

Result<void> makeDirectory(const FileHandle& dir, std::string_view name, std::uint32_t mode) {
  const Result<std::string> terminated = terminatedPath(name);
  if (!terminated) return fail(terminated.error());
  noteFileCall(FileCall::kMakeDirectory);
  const int rc = repeatOnInterrupt(
      [&] { return syscalls.mkdirat(dir.native(), terminated->c_str(), static_cast<mode_t>(mode)); });
  if (rc != 0) return fail(sysErrorFromErrno(errno));
  return {};
}

Result<void> changeOwner(const FileHandle& handle, std::uint32_t uid) {
  noteFileCall(FileCall::kChangeOwner);
  const int rc = repeatOnInterrupt([&] {
    return syscalls.fchownat(handle.native(), "", static_cast<uid_t>(uid), static_cast<gid_t>(-1),
                             AT_EMPTY_PATH);
  });
  if (rc != 0) return fail(sysErrorFromErrno(errno));
  return {};
}

// PATH_MAX counts the terminating NUL.
const std::size_t kLongestPath = PATH_MAX - 1;
const int kMostLinksFollowed = 40;

}  // namespace fshelper::sys
