// Which FUSE connection each mount's size request may wait on, and the
// names helpers take for them.
#include "platform/linux/known_stalls.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace fshelper::sys {
namespace {

MountRecord mount(std::string_view mountPoint, std::string_view type, std::uint32_t major,
                  std::uint32_t minor) {
  return MountRecord{.device = "x",
                     .mountPoint = mountPoint,
                     .typeName = type,
                     .flags = 0,
                     .deviceMajor = major,
                     .deviceMinor = minor};
}

TEST(KnownStalls, EachRequestWaitsOnTheNearestFuseMountAboveIt) {
  const std::vector<MountRecord> table = {
      mount("/", "ext4", 259, 2),
      mount("/mnt/ssh", "fuse.sshfs", 0, 61),
      mount("/mnt/ssh/sub", "tmpfs", 0, 62),
      mount("/mnt/sshfs-like", "tmpfs", 0, 63),
      mount("/mnt/ssh/inner", "fuse", 0, 64),
      mount("/mnt/ssh/inner/deep", "tmpfs", 0, 65),
      mount("/media/disk", "fuseblk", 8, 17),
      // Mounted over the FUSE mount, which it hides.
      mount("/mnt/ssh/inner", "tmpfs", 0, 66),
  };
  EXPECT_EQ(fuseConnectionsOf(table),
            (std::vector<FuseConnection>{0, 61, 61, 0, 64, 64, (8 << 20) | 17, 61}));
  // Without a FUSE mount, nothing to look at.
  EXPECT_TRUE(fuseConnectionsOf(std::vector<MountRecord>{mount("/", "ext4", 259, 2)}).empty());
}

TEST(KnownStalls, HelperNamesFitWhatTheSystemKeeps) {
  EXPECT_STREQ(helperName(0).text, "fshelper");
  EXPECT_STREQ(helperName(0x3d).text, "fshelper@3d");
  EXPECT_STREQ(helperName(0xfffff).text, "fshelper@fffff");
  // Cut to 15 bytes, as the system cuts a process's name.
  EXPECT_STREQ(helperName(0x800011).text, "fshelper@800011");
  EXPECT_STREQ(helperName(0x12345678).text, "fshelper@123456");
}

}  // namespace
}  // namespace fshelper::sys
