// What a run knows of its paths before it asks: what each may wait on, by
// its names and the mount table, relative paths from the working
// directory; and, on kernel files served from memory
// (fake_kernel_files.h), that where no FUSE mount can exist nothing else is
// read, which path is the first known to be stalled, and that what cannot
// be read leaves that unknown.
#include "platform/linux/path_stalls.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "unit/linux/fake_kernel_files.h"

namespace fshelper::sys {
namespace {

MountRecord mount(std::string_view mountPoint, std::string_view type, std::uint32_t minor) {
  return MountRecord{.device = "x",
                     .mountPoint = mountPoint,
                     .typeName = type,
                     .flags = 0,
                     .deviceMajor = 0,
                     .deviceMinor = minor};
}

TEST(PathStalls, WhatEachPathWaitsOnByItsNames) {
  const std::vector<MountRecord> table = {
      mount("/", "ext4", 2),
      mount("/mnt/dead", "fuse.sshfs", 0x3d),
      mount("/mnt/dead/tmp", "tmpfs", 0x3e),
  };
  const auto connection = WaitTarget::connection;
  struct Case {
    std::string_view path;
    std::optional<std::string_view> workingDirectory;
    WaitTarget waitsOn;
  };
  const std::string tooLong(4096, 'a');
  const Case cases[] = {
      {"/mnt/dead/x", std::nullopt, connection(0x3d)},
      {"/mnt/dead", std::nullopt, connection(0x3d)},
      // Beneath a mount beneath the dead one: the walk passes the dead one.
      {"/mnt/dead/tmp/x", std::nullopt, connection(0x3d)},
      {"/mnt/live/../dead/x", std::nullopt, connection(0x3d)},
      {"x/y", "/mnt/dead", connection(0x3d)},
      {"../dead/x", "/mnt/other", connection(0x3d)},
      // Names that reach no FUSE mount: it may lie behind a link.
      {"/srv/link/x", std::nullopt, WaitTarget::path("/srv/link/x")},
      {"link/x", "/srv", WaitTarget::path("/srv/link/x")},
      // A relative path without a working directory waits on nothing known.
      {"x", std::nullopt, WaitTarget()},
      // Refused by the system before any request.
      {std::string_view("/mnt/dead/\0x", 12), std::nullopt, WaitTarget()},
      {tooLong, "/mnt/dead", WaitTarget()},
  };
  for (const Case& c : cases) {
    const std::string_view paths[] = {c.path};
    const std::vector<WaitTarget> targets = waitTargetsOf(table, c.workingDirectory, paths);
    ASSERT_EQ(targets.size(), 1u);
    EXPECT_EQ(targets[0], c.waitsOn) << c.path.substr(0, 40) << " from "
                                     << c.workingDirectory.value_or("nowhere");
  }
  // No FUSE mount, nothing to wait on.
  const std::string_view paths[] = {"/srv/x", "x"};
  EXPECT_TRUE(waitTargetsOf(std::vector<MountRecord>{mount("/", "ext4", 2)}, "/", paths).empty());
}

constexpr std::string_view kMountInfo =
    "1 0 259:2 / / rw - ext4 /dev/root rw\n"
    "2 1 0:61 / /mnt/dead rw - fuse.sshfs host: rw\n";

// A kernel with the mount table above and a helper of ours left stuck on
// the dead mount's connection.
FakeKernelFiles withStuckHelper() {
  FakeKernelFiles kernel;
  kernel.mostOpen = 1;
  kernel.files["/proc/self/mountinfo"] = kMountInfo;
  kernel.addProcess(4242, FakeProcess(helperName(WaitTarget::connection(61)).text));
  return kernel;
}

TEST(PathStalls, TheFirstPathKnownStalled) {
  FakeKernelFiles kernel = withStuckHelper();
  const FakeKernelFiles::Installed installed(kernel);
  const std::string_view paths[] = {"/", "/mnt", "/mnt/dead", "/mnt/dead/x"};
  const PathStalls found = stallsOnPaths(paths);
  EXPECT_EQ(found.stall.state, KnownStall::State::kStalled);
  EXPECT_EQ(found.stall.first, 2u);
  EXPECT_EQ(found.targets, (std::vector<WaitTarget>{WaitTarget::path("/"), WaitTarget::path("/mnt"),
                                                    WaitTarget::connection(61), WaitTarget::connection(61)}));
}

// What cannot be read leaves the stalls unknown, never "none": the run then
// asks as usual, bounded.
TEST(PathStalls, WhatCannotBeReadIsUnknown) {
  struct Case {
    const char* what;
    std::function<int(const std::string&)> refuse;
    std::string_view path;
  };
  const Case cases[] = {
      {"the mount table", [](const std::string& path) { return path == "/proc/self/mountinfo" ? EMFILE : 0; },
       "/mnt/dead/x"},
      {"the process table", [](const std::string& path) { return path == "/proc" ? EMFILE : 0; },
       "/mnt/dead/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeKernelFiles kernel = withStuckHelper();
    kernel.refuse = c.refuse;
    const FakeKernelFiles::Installed installed(kernel);
    const std::string_view paths[] = {c.path};
    EXPECT_EQ(stallsOnPaths(paths).stall.state, KnownStall::State::kUnknown);
  }
}

// Where fusectl lists no connection, or, where it is not mounted, sysfs
// lists no backing device that a FUSE mount could have, no FUSE mount
// exists: nothing else is read, not even the mount table. Otherwise the
// table is read, and the helper left on the dead mount found.
TEST(PathStalls, WhereNoFuseMountCanExistNothingElseIsRead) {
  struct Case {
    const char* what;
    std::optional<std::vector<unsigned>> fusectl;
    std::optional<std::vector<std::string>> backingDevices;
    bool readsMountTable;
  };
  const Case cases[] = {
      {"fusectl lists no connection", std::vector<unsigned>{}, std::vector<std::string>{"0:61"}, false},
      {"fusectl lists one", std::vector<unsigned>{61}, std::nullopt, true},
      {"no fusectl, only disks' backing devices", std::nullopt,
       std::vector<std::string>{"8:0", "7:1", "default"}, false},
      {"no fusectl, an anonymous device's", std::nullopt, std::vector<std::string>{"8:0", "0:61"}, true},
      {"no fusectl, a fuseblk mount's", std::nullopt, std::vector<std::string>{"8:17-fuseblk"}, true},
      {"neither can be read", std::nullopt, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeKernelFiles kernel = withStuckHelper();
    // Where fusectl is not mounted, its directory is sysfs's, and empty.
    kernel.directories["/sys/fs/fuse/connections"];
    if (c.fusectl) {
      kernel.fuseControl.push_back("/sys/fs/fuse/connections");
      for (const unsigned connection : *c.fusectl) kernel.addConnection(connection, 1);
    }
    if (c.backingDevices) kernel.directories["/sys/class/bdi"] = *c.backingDevices;
    const FakeKernelFiles::Installed installed(kernel);
    const std::string_view paths[] = {"/mnt/dead/x"};
    const PathStalls found = stallsOnPaths(paths);
    EXPECT_EQ(std::ranges::count(kernel.opened, std::string("/proc/self/mountinfo")),
              c.readsMountTable ? 1 : 0);
    EXPECT_EQ(found.stall.state, c.readsMountTable ? KnownStall::State::kStalled : KnownStall::State::kNone);
    EXPECT_EQ(found.targets.empty(), !c.readsMountTable);
  }
}

}  // namespace
}  // namespace fshelper::sys
