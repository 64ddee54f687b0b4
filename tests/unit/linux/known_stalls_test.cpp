// Which FUSE connection each mount's size request may wait on, the names
// helpers take for them, the mount that holds a path, and what /proc shows
// of a process that only a helper of ours given up on can be.
#include "platform/linux/known_stalls.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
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

TEST(KnownStalls, TheMountThatHoldsAPathByItsNames) {
  const std::vector<MountRecord> table = {
      mount("/", "ext4", 259, 2),          mount("/mnt/ssh", "fuse.sshfs", 0, 61),
      mount("/mnt/sshfs", "tmpfs", 0, 63), mount("/mnt/ssh/in", "tmpfs", 0, 64),
      mount("/mnt/ssh/in", "fuse", 0, 65),
  };
  struct Case {
    std::string_view path;
    std::optional<std::size_t> holding;
  };
  const Case cases[] = {
      {"/", 0},
      {"/etc/passwd", 0},
      {"/mnt/ssh", 1},
      {"/mnt/ssh/", 1},
      {"//mnt///ssh/./x", 1},
      {"/mnt/sshfs/x", 2},
      {"/mnt/sshfs/../ssh/x", 1},
      {"/mnt/ssh/in/..", 1},
      {"/../mnt/ssh", 1},
      // The later of two on one point, which hides the other.
      {"/mnt/ssh/in/deep", 4},
      {"mnt/ssh", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(mountHolding(table, c.path), c.holding) << c.path;
}

TEST(KnownStalls, ProcessStatGivesNameAndState) {
  const auto stat = parseProcessStat("4242 (fshelper@3d) D 1 4240 4240 0 -1 4194624");
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->name, "fshelper@3d");
  EXPECT_EQ(stat->state, 'D');
  // A name may hold parentheses and spaces; it ends at the last ")".
  const auto odd = parseProcessStat("7 (a) S (b) R 1 7");
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->name, "a) S (b");
  EXPECT_EQ(odd->state, 'R');
  EXPECT_FALSE(parseProcessStat(""));
  EXPECT_FALSE(parseProcessStat("7 (cut"));
  EXPECT_FALSE(parseProcessStat("7 (x)"));
}

// /proc/PID/status of a helper as the kernel writes it, with its user ids
// and pending signals filled in.
std::string statusText(std::string_view uids, std::string_view threadPending,
                       std::string_view sharedPending) {
  return "Name:\tfshelper@3d\nUmask:\t0022\nState:\tD (disk sleep)\nTgid:\t4242\nPid:\t4242\n"
         "PPid:\t1\nUid:\t" +
         std::string(uids) + "\nGid:\t0\t0\t0\t0\nSigQ:\t1/31366\nSigPnd:\t" + std::string(threadPending) +
         "\nShdPnd:\t" + std::string(sharedPending) +
         "\nSigBlk:\t0000000000000000\nSigIgn:\t0000000000001000\n";
}

TEST(KnownStalls, OnlyAKilledProcessOfOurUserCounts) {
  constexpr std::string_view kNone = "0000000000000000";
  constexpr std::string_view kKill = "0000000000000100";
  struct Case {
    const char* what;
    std::string status;
    bool counts;
  };
  const Case cases[] = {
      {"killed, ours", statusText("1000\t1000\t1000\t1000", kNone, kKill), true},
      {"killed, seen on the thread", statusText("1000\t1000\t1000\t1000", kKill, kNone), true},
      {"killed among others", statusText("1000\t1000\t1000\t1000", kNone, "0000000000004303"), true},
      {"alive: nothing pending", statusText("1000\t1000\t1000\t1000", kNone, kNone), false},
      {"alive: other signals pending", statusText("1000\t1000\t1000\t1000", kNone, "00000000000002ff"),
       false},
      {"another user's", statusText("1001\t1001\t1001\t1001", kNone, kKill), false},
      {"another effective user", statusText("1000\t0\t0\t0", kNone, kKill), false},
      {"no user ids", "SigPnd:\t0000000000000100\n", false},
  };
  for (const Case& c : cases) EXPECT_EQ(killedProcessOfUser(c.status, 1000, 1000), c.counts) << c.what;
}

}  // namespace
}  // namespace fshelper::sys
