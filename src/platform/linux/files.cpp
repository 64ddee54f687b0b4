// The Linux backend of the file operations.
#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "errors/sys_error.h"
#include "platform/linux/access_acl.h"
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

Result<std::vector<std::string>> directoryEntryNames(std::string_view path) {
  const Result<std::string> terminated = terminatedPath(path);
  if (!terminated) return fail(terminated.error());
  noteFileCall(FileCall::kOpenFile);
  const int fd = repeatOnInterrupt(
      [&] { return syscalls.open(terminated->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0); });
  if (fd < 0) return fail(sysErrorFromErrno(errno));
  const FileHandle directory(fd);
  std::vector<std::string> names;
  std::array<char, std::size_t{8} * 1024> buffer;
  for (;;) {
    noteFileCall(FileCall::kReadFile);
    const ssize_t count = repeatOnInterrupt(
        [&] { return syscalls.getdents64(directory.native(), buffer.data(), buffer.size()); });
    if (count < 0) return fail(sysErrorFromErrno(errno));
    if (count == 0) return names;
    // Records of the kernel's form (struct dirent64), each holding its
    // length and its name ended by a NUL.
    for (std::size_t at = 0; at < static_cast<std::size_t>(count);) {
      unsigned short length = 0;
      std::memcpy(&length, buffer.data() + at + offsetof(dirent64, d_reclen), sizeof length);
      if (length == 0 || at + length > static_cast<std::size_t>(count)) {
        return fail(SysError::make(errc::kInvalidArgument));
      }
      const std::string_view name(buffer.data() + at + offsetof(dirent64, d_name));
      if (name != "." && name != "..") names.emplace_back(name);
      at += length;
    }
  }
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

Result<FileOrigin> originOf(const FileHandle& handle) {
  struct statx status {};
  noteFileCall(FileCall::kStatus);
  long rc = 0;
  do {
    rc = syscalls.statx(handle.native(), "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_BTIME, &status);
  } while (rc == -EINTR);
  if (rc != 0) return fail(sysErrorFromErrno(static_cast<int>(-rc)));
  FileOrigin origin;
  // Only the kernel sets a birth time: at the creation, from its own clock
  // (utimensat changes the others, never this one).
  if ((status.stx_mask & STATX_BTIME) != 0) {
    origin.born = FileTime{.seconds = status.stx_btime.tv_sec, .nanoseconds = status.stx_btime.tv_nsec};
  }
  if ((status.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) {
    origin.mountRoot = (status.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  }
  return origin;
}

Result<FileTime> stampClock(StampBound bound) {
  // The kernel stamps a new file with its coarse real-time clock (the time
  // of the last timer tick), or, with multigrain timestamps, with the
  // latest fine-grained stamp it has handed out when that is later: never
  // earlier than the coarse clock, never later than the fine one, and cut
  // down to the file system's granularity.
  const clockid_t clock = bound == StampBound::kEarliestFromNow ? CLOCK_REALTIME_COARSE : CLOCK_REALTIME;
  struct timespec now {};
  if (syscalls.clock_gettime(clock, &now) != 0) return fail(sysErrorFromErrno(errno));
  return FileTime{.seconds = now.tv_sec, .nanoseconds = static_cast<std::uint32_t>(now.tv_nsec)};
}

Result<bool> isEmptyDirectory(const FileHandle& handle) {
  // An O_PATH handle cannot be listed: through a descriptor opened for
  // reading the directory itself, by ".".
  noteFileCall(FileCall::kStatus);
  const int fd = repeatOnInterrupt(
      [&] { return syscalls.openat(handle.native(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0); });
  if (fd < 0) return fail(sysErrorFromErrno(errno));
  const FileHandle opened(fd);
  // Room for a few entries: the first that is neither "." nor ".." ends
  // the search.
  alignas(struct dirent64) char entries[1024];
  for (;;) {
    const ssize_t size =
        repeatOnInterrupt([&] { return syscalls.getdents64(opened.native(), entries, sizeof entries); });
    if (size < 0) return fail(sysErrorFromErrno(errno));
    if (size == 0) return true;
    for (ssize_t at = 0; at < size;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(entries + at);
      const std::string_view name(entry->d_name);
      if (name != "." && name != "..") return false;
      at += entry->d_reclen;
    }
  }
}

Result<std::optional<AccessAcl>> accessAclOf(const FileHandle& handle) {
  // The attributes of an O_PATH handle cannot be read through it: through
  // a descriptor opened for reading the directory itself, by ".".
  noteFileCall(FileCall::kStatus);
  const int fd = repeatOnInterrupt(
      [&] { return syscalls.openat(handle.native(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0); });
  if (fd < 0) return fail(sysErrorFromErrno(errno));
  const FileHandle opened(fd);
  // A header and 32 entries; a longer ACL asks for its size first.
  std::string value(4 + 8 * 32, '\0');
  for (;;) {
    const ssize_t size = repeatOnInterrupt(
        [&] { return syscalls.fgetxattr(opened.native(), kAccessAclAttribute, value.data(), value.size()); });
    if (size >= 0) {
      value.resize(static_cast<std::size_t>(size));
      return parseAccessAcl(value);
    }
    if (errno == ENODATA || errno == ENOTSUP) return std::nullopt;
    if (errno != ERANGE) return fail(sysErrorFromErrno(errno));
    const ssize_t needed = repeatOnInterrupt(
        [&] { return syscalls.fgetxattr(opened.native(), kAccessAclAttribute, nullptr, 0); });
    if (needed < 0) return fail(sysErrorFromErrno(errno));
    value.assign(static_cast<std::size_t>(needed), '\0');
  }
}

Result<bool> onProcFileSystem(const FileHandle& handle) {
  struct statfs stats {};
  // The working directory has no descriptor of its own to ask through.
  std::optional<FileHandle> here;
  if (handle.native() == AT_FDCWD) {
    Result<FileHandle> opened = openChild(handle, ".");
    if (!opened) return fail(opened.error());
    here.emplace(std::move(*opened));
  }
  const int fd = here ? here->native() : handle.native();
  noteFileCall(FileCall::kStatus);
  const int rc = repeatOnInterrupt([&] { return syscalls.fstatfs(fd, &stats); });
  if (rc != 0) return fail(sysErrorFromErrno(errno));
  return stats.f_type == PROC_SUPER_MAGIC;
}

namespace {

class SystemFiles final : public Files {
 public:
  Result<FileHandle> openRoot() override { return sys::openRoot(); }
  Result<std::optional<FileHandle>> openChildDirectory(const FileHandle& dir,
                                                       std::string_view name) override {
    return sys::openChildDirectory(dir, name);
  }
  Result<FileHandle> openChild(const FileHandle& dir, std::string_view name) override {
    return sys::openChild(dir, name);
  }
  Result<FileStatus> statusOf(const FileHandle& handle) override { return sys::statusOf(handle); }
  Result<std::string> readLink(const FileHandle& handle) override { return sys::readLink(handle); }
  Result<void> makeDirectory(const FileHandle& dir, std::string_view name, std::uint32_t mode) override {
    return sys::makeDirectory(dir, name, mode);
  }
  Result<void> changeOwner(const FileHandle& handle, std::uint32_t uid) override {
    return sys::changeOwner(handle, uid);
  }
  Result<FileOrigin> originOf(const FileHandle& handle) override { return sys::originOf(handle); }
  Result<FileTime> stampClock(StampBound bound) override { return sys::stampClock(bound); }
  Result<bool> isEmptyDirectory(const FileHandle& handle) override { return sys::isEmptyDirectory(handle); }
  Result<std::optional<AccessAcl>> accessAclOf(const FileHandle& handle) override {
    return sys::accessAclOf(handle);
  }
  Result<bool> onProcFileSystem(const FileHandle& handle) override { return sys::onProcFileSystem(handle); }
  FileHandle workingDirectory() override { return FileHandle::workingDirectory(); }
};

}  // namespace

Files& systemFiles() {
  // Nothing to construct or destroy: safe in a helper process that ends
  // without running destructors.
  static constinit SystemFiles files;
  return files;
}

// PATH_MAX counts the terminating NUL.
const std::size_t kLongestPath = PATH_MAX - 1;
const int kMostLinksFollowed = 40;

}  // namespace fshelper::sys
