#include "platform/linux/local_file_systems.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <unordered_map>

namespace fshelper::sys {

namespace {

constexpr std::array<std::string_view, 24> kInMemory = {
    "binfmt_misc", "bpf",      "cgroup",     "cgroup2",    "configfs",  "cpuset", "debugfs", "devpts",
    "devtmpfs",    "efivarfs", "fusectl",    "hugetlbfs",  "mqueue",    "nsfs",   "proc",    "pstore",
    "ramfs",       "rootfs",   "rpc_pipefs", "securityfs", "selinuxfs", "sysfs",  "tmpfs",   "tracefs",
};

constexpr std::array<std::string_view, 20> kOnLocalDisk = {
    "btrfs", "erofs", "exfat", "ext2",   "ext3",  "ext4",     "f2fs",     "hfs", "hfsplus", "iso9660",
    "jfs",   "minix", "msdos", "nilfs2", "ntfs3", "reiserfs", "squashfs", "udf", "vfat",    "xfs",
};

// Whether a mount point is written as the table writes a path the kernel
// keeps: absolute, with no empty, "." or ".." name in it. Anything else is
// not a path whose walk the names describe.
bool plainAbsolute(std::string_view mountPoint) {
  if (!mountPoint.starts_with('/')) return false;
  if (mountPoint == "/") return true;
  for (std::size_t at = 1; at <= mountPoint.size();) {
    const std::size_t end = std::min(mountPoint.find('/', at), mountPoint.size());
    const std::string_view name = mountPoint.substr(at, end - at);
    if (name.empty() || name == "." || name == "..") return false;
    at = end + 1;
  }
  return true;
}

}  // namespace

bool answeredWithoutServer(std::string_view typeName) {
  return std::ranges::find(kInMemory, typeName) != kInMemory.end() ||
         std::ranges::find(kOnLocalDisk, typeName) != kOnLocalDisk.end();
}

std::vector<bool> askableInTool(std::span<const MountRecord> records) {
  // For each mount point, whether every mount there is answered without a
  // server.
  std::unordered_map<std::string_view, bool> points;
  points.reserve(records.size());
  for (const MountRecord& record : records) {
    bool& answered = points.try_emplace(record.mountPoint, true).first->second;
    answered = answered && answeredWithoutServer(record.typeName);
  }
  std::vector<bool> askable(records.size(), false);
  for (std::size_t i = 0; i < records.size(); ++i) {
    const std::string_view mountPoint = records[i].mountPoint;
    if (!plainAbsolute(mountPoint)) continue;
    // Each point the walk passes, from the root on, and the mount point
    // itself last: "/", "/a", "/a/b".
    bool answered = true;
    for (std::size_t end = 0; answered && end < mountPoint.size();) {
      end = end == 0 ? 1 : std::min(mountPoint.find('/', end + 1), mountPoint.size());
      const auto found = points.find(mountPoint.substr(0, end));
      if (found != points.end()) answered = found->second;
    }
    askable[i] = answered;
  }
  return askable;
}

}  // namespace fshelper::sys
