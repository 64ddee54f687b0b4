// Which mounts the tool may ask about itself when no helper can be made:
// those whose every mount on the way, by the table's names, the kernel
// answers without a server.
#include "platform/linux/local_file_systems.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace fshelper::sys {
namespace {

// One row of a case's table. It stays an aggregate so that the cases can write tables as nested
// brace lists.
struct Mount {
  const char* point;
  const char* type;
};

// Fills in only the mount point and the type, so the expected answers rest on those two names and
// on the rows around them. Answers keep the order of the rows.
std::vector<bool> askable(const std::vector<Mount>& mounts) {
  std::vector<MountRecord> records;
  for (const Mount& mount : mounts) {
    MountRecord record;
    record.mountPoint = mount.point;
    record.typeName = mount.type;
    records.push_back(record);
  }
  return askableInTool(records);
}

// A server's mount counts as on the way only by whole path components: with nfs on /mnt/share, the
// tmpfs on /mnt/share/tmp is refused, while the one on /mnt/shared, which merely begins with the
// same letters, has only the ext4 root above it and is allowed.
TEST(LocalFileSystems, AMountIsAskedInTheToolOnlyWhenNoServerIsOnItsWay) {
  struct Case {
    const char* what;
    std::vector<Mount> table;
    // One answer for each row of the table, at the same index; the vectors are compared whole, so
    // a row added without its answer fails the case.
    std::vector<bool> askable;
  };
  const Case cases[] = {
      {"a desktop's own file systems, whatever their order",
       {{"/proc", "proc"},
        {"/", "ext4"},
        {"/dev", "devtmpfs"},
        {"/dev/shm", "tmpfs"},
        {"/boot/efi", "vfat"},
        {"/sys/fs/cgroup", "cgroup2"},
        {"/home", "btrfs"}},
       {true, true, true, true, true, true, true}},
      {"network, FUSE, autofs, overlay and unknown types",
       {{"/", "xfs"},
        {"/srv/nfs", "nfs4"},
        {"/srv/smb", "cifs"},
        {"/home/u/remote", "fuse.sshfs"},
        {"/media/usb", "fuseblk"},
        {"/net", "autofs"},
        {"/var/lib/c/merged", "overlay"},
        {"/mnt/new", "somefs"}},
       {true, false, false, false, false, false, false, false}},
      {"beneath a server's mount, even a memory file system",
       {{"/", "ext4"}, {"/mnt/share", "nfs"}, {"/mnt/share/tmp", "tmpfs"}, {"/mnt/shared", "tmpfs"}},
       {true, false, false, true}},
      {"a container whose root is an overlay",
       {{"/", "overlay"}, {"/proc", "proc"}, {"/dev", "tmpfs"}},
       {false, false, false}},
      {"one of two mounts on one point is a server's: either may be on top",
       {{"/", "ext4"}, {"/data", "ext4"}, {"/data", "nfs"}, {"/data/sub", "tmpfs"}},
       {true, false, false, false}},
      {"mount points whose names do not describe their walk",
       {{"/", "ext4"}, {"relative", "tmpfs"}, {"/a//b", "tmpfs"}, {"/a/../b", "tmpfs"}, {"/a/./b", "tmpfs"}},
       {true, false, false, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Does not stop at a mismatch, so the remaining tables are still checked.
    EXPECT_EQ(askable(c.table), c.askable);
  }
}

}  // namespace
}  // namespace fshelper::sys
