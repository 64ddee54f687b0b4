#include "platform/linux/fuse_control.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/statfs.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <system_error>

#include "platform/files.h"
#include "platform/linux/kernel_files.h"
#include "platform/linux/syscalls.h"

namespace fshelper::sys {

namespace {

constexpr const char* kConnections = "/sys/fs/fuse/connections";

// fusectl's f_type; the kernel keeps it to itself (fs/fuse/control.c).
constexpr long kFuseControlMagic = 0x65735543;

constexpr const char* kBackingDevices = "/sys/class/bdi";

// Whether a backing device of that name may be a FUSE mount's: one of an
// anonymous device (major 0), or a fuseblk mount's.
bool mayBeFuse(std::string_view backingDevice) {
  return backingDevice.starts_with("0:") || backingDevice.ends_with("-fuseblk");
}

// Whether sysfs lists a backing device that a FUSE mount could have; none
// where it cannot be read.
std::optional<bool> fuseBackingDeviceListed() {
  const int fd = syscalls.open(kBackingDevices, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  const FileHandle directory(fd);
  struct statfs stats {};
  if (syscalls.fstatfs(fd, &stats) != 0 || stats.f_type != SYSFS_MAGIC) return std::nullopt;
  bool some = false;
  const int listed = readDirectory(fd, [&some](std::string_view name) {
    some = mayBeFuse(name);
    // One is enough.
    return !some;
  });
  if (listed != 0) return std::nullopt;
  return some;
}

std::optional<unsigned long> countIn(const std::string& connectionDirectory) {
  char buffer[32];
  const std::expected<std::string_view, int> text =
      readKernelFile((connectionDirectory + "/waiting").c_str(), buffer);
  unsigned long waiting = 0;
  if (!text || std::from_chars(text->data(), text->data() + text->size(), waiting).ec != std::errc()) {
    return std::nullopt;
  }
  return waiting;
}

}  // namespace

FuseConnectionsListed fuseConnectionsListed() {
  const int fd = syscalls.open(kConnections, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return FuseConnectionsListed::kUnknown;
  const FileHandle directory(fd);
  // Unmounted, the directory is sysfs's own, and always empty.
  struct statfs stats {};
  if (syscalls.fstatfs(fd, &stats) != 0 || stats.f_type != kFuseControlMagic) {
    return FuseConnectionsListed::kUnknown;
  }
  bool some = false;
  const int listed = readDirectory(fd, [&some](std::string_view) {
    some = true;
    // One is enough.
    return false;
  });
  if (listed != 0) return FuseConnectionsListed::kUnknown;
  return some ? FuseConnectionsListed::kSome : FuseConnectionsListed::kNone;
}

bool fuseMountsMayExist() {
  switch (fuseConnectionsListed()) {
    case FuseConnectionsListed::kNone:
      return false;
    case FuseConnectionsListed::kSome:
      return true;
    case FuseConnectionsListed::kUnknown:
      break;
  }
  return fuseBackingDeviceListed().value_or(true);
}

std::optional<unsigned long> waitingRequests(FuseConnection connection) {
  return countIn(std::string(kConnections) + "/" + std::to_string(connection));
}

std::optional<bool> anyRequestsWaiting() {
  // Unmounted, the directory is empty, which would read as "none waiting".
  if (fuseConnectionsListed() == FuseConnectionsListed::kUnknown) return std::nullopt;
  bool any = false;
  bool unreadable = false;
  const int listed = listKernelDirectory(kConnections, [&](std::string_view name) {
    const std::optional<unsigned long> waiting = countIn(std::string(kConnections) + "/" + std::string(name));
    if (!waiting) unreadable = true;
    if (waiting.value_or(0) > 0) any = true;
  });
  if (listed != 0 || (!any && unreadable)) return std::nullopt;
  return any;
}

}  // namespace fshelper::sys
