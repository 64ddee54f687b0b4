#include "platform/linux/direct_stats.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/statfs.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "platform/files.h"
#include "platform/linux/errno_translation.h"
#include "platform/linux/syscalls.h"

namespace fshelper::sys {

namespace {

// Kept in memory, or on a local disk whose counters the kernel holds
// (devtmpfs is a tmpfs; ext2 and ext3 are ext4's number). Not here, among
// others: network and FUSE file systems, autofs (a walk into it can start
// an automount), overlay (it asks the file systems it is made of), efivarfs
// (it asks the firmware).
constexpr std::array<std::uint64_t, 19> kWithoutWaiting = {
    TMPFS_MAGIC,      RAMFS_MAGIC,    EXT4_SUPER_MAGIC,   XFS_SUPER_MAGIC,    BTRFS_SUPER_MAGIC,
    PROC_SUPER_MAGIC, SYSFS_MAGIC,    DEVPTS_SUPER_MAGIC, CGROUP_SUPER_MAGIC, CGROUP2_SUPER_MAGIC,
    DEBUGFS_MAGIC,    TRACEFS_MAGIC,  SECURITYFS_MAGIC,   BPF_FS_MAGIC,       PSTOREFS_MAGIC,
    HUGETLBFS_MAGIC,  SQUASHFS_MAGIC, MSDOS_SUPER_MAGIC,  NSFS_MAGIC,
};

// Longer paths go to a helper, so that the copy stays small.
constexpr std::size_t kDirectPathBytes = 256;

}  // namespace

bool answersWithoutWaiting(std::uint64_t superMagic) {
  return std::ranges::find(kWithoutWaiting, superMagic) != kWithoutWaiting.end();
}

std::optional<Result<FsStats>> askStatsDirectly(std::string_view path) {
  std::array<char, kDirectPathBytes> terminated;
  if (path.empty() || path.size() >= terminated.size() || path.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  path.copy(terminated.data(), path.size());
  terminated[path.size()] = '\0';
  // From the caches alone, and through no link into another process's view
  // of the mounts (/proc/PID/root and the like).
  const int fd = syscalls.openat2(AT_FDCWD, terminated.data(), O_PATH | O_CLOEXEC,
                                  RESOLVE_CACHED | RESOLVE_NO_MAGICLINKS);
  if (fd < 0) return std::nullopt;
  const FileHandle handle(fd);
  std::uint64_t mount = 0;
  std::uint64_t magic = 0;
  if (syscalls.uniqueMountIdOf(fd, &mount) != 0 || syscalls.superMagicOf(mount, &magic) != 0 ||
      !answersWithoutWaiting(magic)) {
    return std::nullopt;
  }
  struct statfs stats {};
  if (syscalls.fstatfs(fd, &stats) != 0) return Result<FsStats>(fail(sysErrorFromErrno(errno)));
  // Linux counts blocks in units of the fragment size, not of f_bsize.
  return Result<FsStats>(FsStats{
      .blockSize = static_cast<std::uint64_t>(stats.f_frsize),
      .totalBlocks = static_cast<std::uint64_t>(stats.f_blocks),
      .availableBlocks = static_cast<std::uint64_t>(stats.f_bavail),
  });
}

}  // namespace fshelper::sys
