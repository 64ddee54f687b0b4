// Which FUSE connection each mount's size request may wait on, the names
// helpers take for them, the mount that holds a path, and what /proc shows
// of a process that only a helper of ours given up on can be; and, on a
// process table served from memory (fake_kernel_files.h), which targets
// are known to be stalled, unknown where the table cannot be read.
#include "platform/linux/known_stalls.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/stuck_helpers.h"
#include "unit/linux/fake_kernel_files.h"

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
  EXPECT_STREQ(helperName(WaitTarget()).text, "fshelper");
  EXPECT_STREQ(helperName(WaitTarget::connection(0)).text, "fshelper");
  EXPECT_STREQ(helperName(WaitTarget::connection(0x3d)).text, "fshelper@3d");
  EXPECT_STREQ(helperName(WaitTarget::connection(0xfffff)).text, "fshelper@fffff");
  // Cut to 15 bytes, as the system cuts a process's name.
  EXPECT_STREQ(helperName(WaitTarget::connection(0x800011)).text, "fshelper@800011");
  EXPECT_STREQ(helperName(WaitTarget::connection(0x12345678)).text, "fshelper@123456");
  // A path's name: "fshelper#" and six letters, the same for the same
  // path, others for others, and never a connection's.
  const std::string_view paths[] = {"/", "/srv/data", "/srv/data/", "/srv/datb", "/home/alice/link/x"};
  std::vector<std::string> names;
  for (const std::string_view path : paths) {
    const WaitTarget target = WaitTarget::path(path);
    EXPECT_FALSE(target.none());
    EXPECT_EQ(target.fuseConnection(), std::nullopt);
    EXPECT_EQ(target, WaitTarget::path(std::string(path)));
    const std::string name = helperName(target).text;
    EXPECT_EQ(name.size(), 15u) << name;
    EXPECT_TRUE(name.starts_with("fshelper#")) << name;
    EXPECT_EQ(
        name.find_first_not_of("fshelper#0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-_"),
        std::string::npos)
        << name;
    EXPECT_EQ(std::ranges::find(names, name), names.end()) << name;
    names.push_back(name);
  }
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

const WaitTarget kDead = WaitTarget::connection(0x3d);
const WaitTarget kOther = WaitTarget::connection(0x3e);

// Only a process that nothing but a helper of ours given up on can be
// makes its target known to be stalled: each look-alike differs from one
// in one thing. A look-alike of our own user under another executable
// (a copy of the binary, any program renamed) is the one that only the
// executable tells apart.
TEST(KnownStalls, OnlyAHelperOfOursGivenUpCounts) {
  struct Case {
    const char* what;
    FakeProcess process;
    bool counts;
  };
  const std::string name = helperName(kDead).text;
  const Case cases[] = {
      {"a helper of ours given up on", FakeProcess(name), true},
      {"ours, SIGKILL pending on its thread",
       FakeProcess(name).pending("0000000000000100", "0000000000000000"), true},
      {"our user, another executable", FakeProcess(name).running(77), false},
      {"another user", FakeProcess(name).withUids("65534\t65534\t65534\t65534"), false},
      {"no SIGKILL pending: a live helper of a concurrent run",
       FakeProcess(name).pending("0000000000000000", "0000000000000000"), false},
      {"not waiting in the kernel", FakeProcess(name).inState('S'), false},
      {"named after another connection", FakeProcess(helperName(kOther).text), false},
      {"named after no connection", FakeProcess("fshelper"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeKernelFiles kernel;
    kernel.addProcess(1, FakeProcess("init").inState('S'));
    kernel.addProcess(4242, c.process);
    const FakeKernelFiles::Installed installed(kernel);
    EXPECT_EQ(knownStalls(std::vector<WaitTarget>{kDead, WaitTarget()}),
              (std::vector<bool>{c.counts, false}));
  }
}

// With one descriptor to spare, as under RLIMIT_NOFILE 4, the table is
// still read; where it cannot be read at all, what is stalled is unknown,
// never "nothing".
TEST(KnownStalls, TheProcessTableIsReadOneDescriptorAtATimeOrIsUnknown) {
  struct Case {
    const char* what;
    int mostOpen;
    std::function<int(const std::string&)> refuse;
    std::optional<std::vector<bool>> known;
  };
  const auto refuseUnder = [](std::string prefix, int error) {
    return [prefix, error](const std::string& path) { return path.starts_with(prefix) ? error : 0; };
  };
  const Case cases[] = {
      {"one descriptor to spare", 1, refuseUnder("", 0), std::vector<bool>{true}},
      {"none to spare", 0, refuseUnder("", 0), std::nullopt},
      {"no /proc", 1, refuseUnder("/proc", ENOENT), std::nullopt},
      {"the system out of descriptors at a process's file", 1, refuseUnder("/proc/4242/", ENFILE),
       std::nullopt},
      {"no memory for a process's file", 1, refuseUnder("/proc/4242/status", ENOMEM), std::nullopt},
      // Under hidepid, another user's processes cannot be read; ours can.
      {"others' processes hidden", 1, refuseUnder("/proc/1/", EPERM), std::vector<bool>{true}},
      {"a process gone meanwhile", 1, refuseUnder("/proc/1/", ESRCH), std::vector<bool>{true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeKernelFiles kernel;
    kernel.addProcess(1, FakeProcess("fshelper@3d").withUids("0\t0\t0\t0"));
    kernel.addProcess(4242, FakeProcess(helperName(kDead).text));
    kernel.mostOpen = c.mostOpen;
    kernel.refuse = c.refuse;
    const FakeKernelFiles::Installed installed(kernel);
    EXPECT_EQ(knownStalls(std::vector<WaitTarget>{kDead}), c.known);
  }
}

// Where fusectl is mounted, a connection with no request waiting is not
// stalled, whoever is named after it, and a path may reach any connection;
// where none could be stalled, the process table is not read at all.
TEST(KnownStalls, FusectlCountsAreASecondSign) {
  const WaitTarget throughALink = WaitTarget::path("/srv/link/x");
  struct Case {
    const char* what;
    unsigned waitingOnDead;
    unsigned waitingOnOther;
    std::vector<bool> known;
    bool readsProcesses;
  };
  const Case cases[] = {
      {"nothing waits", 0, 0, {false, false}, false},
      {"the dead connection waits", 1, 0, {true, true}, true},
      {"only another connection waits", 0, 2, {false, true}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeKernelFiles kernel;
    kernel.addConnection(0x3d, c.waitingOnDead);
    kernel.addConnection(0x3e, c.waitingOnOther);
    kernel.addProcess(4242, FakeProcess(helperName(kDead).text));
    kernel.addProcess(4243, FakeProcess(helperName(throughALink).text));
    const FakeKernelFiles::Installed installed(kernel);
    EXPECT_EQ(knownStalls(std::vector<WaitTarget>{kDead, throughALink}), c.known);
    EXPECT_EQ(std::ranges::count(kernel.opened, std::string("/proc")), c.readsProcesses ? 1 : 0);
  }
}

}  // namespace
}  // namespace fshelper::sys
