// fs.disks, fs.usage and fs.ensureDirWritable against file systems that
// answer late, never, or do not even read their requests (scripted_fuse.h):
// the run ends within its bound with the healthy mounts' real sizes or the
// error of the step that stalled, its caller's wait and reads of standard
// output and error return, and what the run leaves behind (helpers stuck in
// the kernel) holds none of the caller's descriptors and goes once the file
// system's server ends.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "scratch_namespace.h"
#include "scripted_fuse.h"
#include "support.h"

namespace fshelper::e2e {
namespace {

// The times measured here are the tool's own bounds on the real clock, so
// they are measured for real. A lower bound cannot be met early: the tool
// waits on the monotonic clock. Each upper bound leaves at least a second
// above what the tool waits for (a whole run of its own costs a few
// milliseconds; on a machine whose two cores each run two busy processes
// besides, it costs tens), and a run's one wait of its own is the bound
// itself, which load does not lengthen.
//
// A wrapped run (qemu-user, valgrind) makes helpers with memory of their
// own, and is bounded as any other; but the wrapper's own start and its
// slower code come on top of each run, by up to a few seconds under
// valgrind: the upper bounds grow by that much there.
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

milliseconds wrapperSlack() { return runsWrapped() ? milliseconds(3000) : milliseconds(0); }

struct Sizes {
  unsigned long long free = 0;
  unsigned long long full = 0;
  friend bool operator==(const Sizes&, const Sizes&) = default;
};

std::ostream& operator<<(std::ostream& out, const Sizes& sizes) {
  return out << "{free " << sizes.free << ", full " << sizes.full << "}";
}

unsigned long long numberAfter(const std::string& object, const std::string& key) {
  const std::size_t at = object.find("\"" + key + "\":");
  return at == std::string::npos ? ~0ULL : std::strtoull(object.c_str() + at + key.size() + 3, nullptr, 10);
}

// The sizes fs.disks gave each mount point.
std::map<std::string, Sizes> sizesByMount(const std::string& json) {
  std::map<std::string, Sizes> sizes;
  for (std::size_t open = json.find('{'); open != std::string::npos; open = json.find('{', open + 1)) {
    const std::string object = json.substr(open, json.find('}', open) - open);
    const std::size_t mount = object.find("\"mount\":\"");
    if (mount == std::string::npos) continue;
    const std::size_t begin = mount + 9;
    sizes[object.substr(begin, object.find('"', begin) - begin)] = {numberAfter(object, "freeSize"),
                                                                    numberAfter(object, "fullSize")};
  }
  return sizes;
}

struct Process {
  pid_t pid;
  // As /proc shows it: 'D' waiting in the kernel uninterruptibly, 'S'
  // sleeping, 'R' running.
  char state;
};

// The children of parent, zombies left out.
std::vector<Process> childrenOf(pid_t parent) {
  std::vector<Process> found;
  DIR* proc = opendir("/proc");
  while (const dirent* entry = proc != nullptr ? readdir(proc) : nullptr) {
    const pid_t pid = std::atoi(entry->d_name);
    if (pid <= 0) continue;
    // Read with read(2): a process that ends between the listing and the
    // read fails it with ESRCH, which a stream would throw for.
    std::string text(512, '\0');
    const int fd = open(("/proc/" + std::string(entry->d_name) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    const ssize_t length = fd >= 0 ? read(fd, text.data(), text.size()) : -1;
    if (fd >= 0) close(fd);
    text.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int parentOf = 0;
    if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &parentOf) != 2) continue;
    if (parentOf == parent && state != 'Z') found.push_back({pid, state});
  }
  if (proc != nullptr) closedir(proc);
  return found;
}

// Processes whose parent is this test, besides the given ones.
std::vector<pid_t> adoptedProcesses(const std::vector<pid_t>& besides) {
  std::vector<pid_t> found;
  for (const Process& child : childrenOf(getpid())) {
    if (std::find(besides.begin(), besides.end(), child.pid) == besides.end()) found.push_back(child.pid);
  }
  return found;
}

// The descriptors of pid that may be the caller's: pipes, sockets, devices,
// anything that is not a handle on a directory or file the run looked at
// itself (a helper stuck in a walk holds the walk's own handles). A wrapper
// such as valgrind keeps descriptors of its own at the top of the range the
// limit allows, which it lets no process close, and which a helper, a copy
// of it, holds too: those are left out.
std::vector<std::string> callerDescriptors(pid_t pid) {
  std::vector<std::string> found;
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  struct rlimit limit {};
  const long wrappersOwn =
      runsWrapped() && prlimit(pid, RLIMIT_NOFILE, nullptr, &limit) == 0 && limit.rlim_max != RLIM_INFINITY
          ? static_cast<long>(limit.rlim_max) - 64
          : LONG_MAX;
  DIR* fds = opendir(folder.c_str());
  while (const dirent* entry = fds != nullptr ? readdir(fds) : nullptr) {
    if (entry->d_name[0] == '.' || std::atol(entry->d_name) >= wrappersOwn) continue;
    char target[4096];
    const ssize_t length = readlink((folder + "/" + entry->d_name).c_str(), target, sizeof target);
    const std::string text(target, length > 0 ? static_cast<std::size_t>(length) : 0);
    if (!text.starts_with('/') || text.starts_with("/dev/")) found.push_back(text);
  }
  if (fds != nullptr) closedir(fds);
  return found;
}

// The helpers of the fshelper that this test runs now (the one child of
// the test that is not a server), waiting: children of it that sleep.
std::vector<pid_t> waitingHelpers(const std::vector<pid_t>& servers) {
  std::vector<pid_t> helpers;
  for (const pid_t tool : adoptedProcesses(servers)) {
    for (const Process& child : childrenOf(tool)) {
      if (child.state == 'S' || child.state == 'D') helpers.push_back(child.pid);
    }
  }
  return helpers;
}

// Kills, from outside, the first helper that waits on a request of the
// run in progress; false when none came within 3 s.
bool killAWaitingHelper(const std::vector<pid_t>& servers) {
  const auto until = Clock::now() + milliseconds(3000);
  while (Clock::now() < until) {
    if (const std::vector<pid_t> helpers = waitingHelpers(servers); !helpers.empty()) {
      // Long enough for the request to be on its way.
      std::this_thread::sleep_for(milliseconds(100));
      return kill(helpers.front(), SIGKILL) == 0;
    }
    std::this_thread::sleep_for(milliseconds(5));
  }
  return false;
}

// Reaps the given processes; false when one is still there after the time.
bool allGoneWithin(const std::vector<pid_t>& pids, milliseconds time) {
  const auto until = Clock::now() + time;
  for (const pid_t pid : pids) {
    for (;;) {
      const pid_t reaped = waitpid(pid, nullptr, WNOHANG | __WALL);
      if (reaped == pid || (reaped < 0 && errno == ECHILD)) break;
      if (Clock::now() > until) return false;
      std::this_thread::sleep_for(milliseconds(10));
    }
  }
  return true;
}

class StalledMounts : public ::testing::Test {
 protected:
  void SetUp() override {
    FSHELPER_SKIP_IF(test::fuseDeviceMissing());
    if (!canUseMountNamespaces()) GTEST_SKIP() << test::mountNamespacesMissing();
    // Helpers left behind by a run come to this process when the run ends.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    mounts_.emplace("stalled-base", "size=1m,mode=0755");
    ASSERT_EQ(mounts_->problem(), "");
    base_ = mounts_->base();
  }

  // The servers end before the file system they are mounted on goes.
  void TearDown() override {
    servers_.clear();
    mounts_.reset();
  }

  ScriptedFuse& serve(const std::string& name, FuseScript script) {
    servers_.push_back(std::make_unique<ScriptedFuse>());
    EXPECT_EQ(servers_.back()->start(path(name), script), "");
    return *servers_.back();
  }

  void armAll() {
    for (auto& server : servers_) server->arm();
    // The server reads the control pipe before its next request.
    std::this_thread::sleep_for(milliseconds(50));
  }

  std::vector<pid_t> serverPids() const {
    std::vector<pid_t> pids;
    for (const auto& server : servers_) pids.push_back(server->serverPid());
    return pids;
  }

  // Runs fshelper and measures it until its exit and the end of both of its
  // streams, which is what the caller waits for.
  Outcome timedRun(const std::vector<std::string>& arguments, milliseconds& took, e2e::Setup setup = {}) {
    RunOptions options;
    options.setup = std::move(setup);
    const auto start = Clock::now();
    Outcome outcome = run(arguments, options);
    took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    return outcome;
  }

  // What the run left behind: stuck, holding none of the caller's
  // descriptors, and gone once the servers end.
  void expectLeftBehindHarmless(std::size_t atLeast) {
    const std::vector<pid_t> left = adoptedProcesses(serverPids());
    EXPECT_GE(left.size(), atLeast);
    for (const pid_t pid : left) {
      EXPECT_EQ(callerDescriptors(pid), std::vector<std::string>()) << "helper " << pid;
    }
    for (auto& server : servers_) server->stop();
    EXPECT_TRUE(allGoneWithin(left, milliseconds(5000)));
    EXPECT_TRUE(adoptedProcesses({}).empty());
  }

  // Runs fs.disks, which succeeds within the listing's bound however many
  // mounts stall (about 2 s in all, not 2 s each), and compares the sizes
  // of the mounts expected.
  void expectListing(const std::map<std::string, Sizes>& expected) {
    milliseconds took{};
    const Outcome outcome = timedRun({"fs.disks"}, took);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.err, "");
    EXPECT_GE(took, milliseconds(1900));
    EXPECT_LT(took, milliseconds(4500) + wrapperSlack());
    const std::map<std::string, Sizes> sizes = sizesByMount(outcome.out);
    for (const auto& [mount, want] : expected) {
      ASSERT_TRUE(sizes.contains(mount)) << mount << " missing in " << outcome.out;
      EXPECT_EQ(sizes.at(mount), want) << mount;
    }
  }

  std::string path(const std::string& name) const { return base_ + "/" + name; }

  std::optional<ScratchMounts> mounts_;
  std::string base_;
  std::vector<std::unique_ptr<ScriptedFuse>> servers_;
};

const Sizes kFuseSizes{kFuseFreeSize, kFuseFullSize};
const Sizes kMebibyte{1048576, 1048576};
const Sizes kNone{0, 0};

TEST_F(StalledMounts, DisksListsEveryMountWithinItsBound) {
  ASSERT_EQ(mountTmpfs(path("before")), "");
  serve("dead", {.answer = FuseAnswer::kNever});
  ASSERT_EQ(mountTmpfs(path("dead/cached")), "");
  ASSERT_EQ(mountTmpfs(path("dead/fresh")), "");
  serve("late1", {.answer = FuseAnswer::kLate, .lateMilliseconds = 1000});
  serve("late3", {.answer = FuseAnswer::kLate, .lateMilliseconds = 3000});
  ASSERT_EQ(mountTmpfs(path("after")), "");
  armAll();
  expectListing({
      {path("before"), kMebibyte},
      {path("dead"), kNone},
      // Its name is trusted without the server: the walk passes the dead
      // mount and reaches the file system beneath.
      {path("dead/cached"), kMebibyte},
      // Its name must be looked up again, which the server never answers.
      {path("dead/fresh"), kNone},
      {path("late1"), kFuseSizes},
      {path("late3"), kNone},
      {path("after"), kMebibyte},
  });
  expectLeftBehindHarmless(2);
}

// The memory a process holds of its own, apart from files: what stays
// taken while it lives. -1 when it cannot be read.
long anonymousKibibytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("RssAnon:")) return std::strtol(line.c_str() + 8, nullptr, 10);
  }
  return -1;
}

// Mounts fusectl, where the kernel counts each FUSE connection's waiting
// requests, or takes it away (in the test's own mount namespace); false
// when it cannot be mounted.
bool useFusectl(bool mounted) {
  if (!mounted) {
    while (umount2("/sys/fs/fuse/connections", MNT_DETACH) == 0) {
    }
    return true;
  }
  return mount("fusectl", "/sys/fs/fuse/connections", "fusectl", 0, nullptr) == 0 || errno == EBUSY;
}

// A caller that polls, against a FUSE mount whose server stays dead: the
// first run gives it up after 2 s. Later runs know it stalled (the first
// run's helpers still waiting in the kernel under the connection's name,
// killed, and, where fusectl is mounted, the kernel's count of the
// connection's waiting requests) and list it, and the mount beneath it,
// with sizes 0 at once, leaving no more helpers behind. What is left holds
// the first run's memory, which for this small table is little.
TEST_F(StalledMounts, RepeatedRunsAgainstADeadMountLeaveNoMoreBehind) {
  for (const bool fusectl : {false, true}) {
    SCOPED_TRACE(fusectl ? "with fusectl" : "without fusectl");
    if (!useFusectl(fusectl)) {
      std::printf("skipped with fusectl: cannot mount it: %s\n", std::strerror(errno));
      continue;
    }
    serve("dead", {.answer = FuseAnswer::kNever});
    ASSERT_EQ(mountTmpfs(path("dead/fresh")), "");
    ASSERT_EQ(mountTmpfs(path("after")), "");
    armAll();
    for (int run = 0; run < 5; ++run) {
      SCOPED_TRACE("run " + std::to_string(run));
      milliseconds took{};
      const Outcome outcome = timedRun({"fs.disks"}, took);
      EXPECT_EQ(outcome.status, 0) << outcome.err;
      const std::map<std::string, Sizes> sizes = sizesByMount(outcome.out);
      EXPECT_EQ(sizes.at(path("dead")), kNone);
      EXPECT_EQ(sizes.at(path("dead/fresh")), kNone);
      EXPECT_EQ(sizes.at(path("after")), kMebibyte);
      if (run == 0) {
        EXPECT_GE(took, milliseconds(1900));
      } else {
        EXPECT_LT(took, milliseconds(500) + wrapperSlack());
      }
      std::printf("run %d: %lld ms\n", run, static_cast<long long>(took.count()));
    }
    // Stuck in the kernel: the first run's two requests, one for each of
    // the mounts that stalled. (Others of later runs may still be ending.)
    std::vector<pid_t> left;
    for (const Process& child : childrenOf(getpid())) {
      if (child.state == 'D') left.push_back(child.pid);
    }
    EXPECT_LE(left.size(), 2u);
    for (const pid_t pid : left) {
      const long kibibytes = anonymousKibibytes(pid);
      std::printf("left behind: helper %d holding %ld KiB of its own\n", static_cast<int>(pid), kibibytes);
#ifndef __SANITIZE_ADDRESS__
      // A helper sharing the tool's memory keeps what the tool had taken
      // of its own: 68-76 KiB measured for this table. (AddressSanitizer's
      // own memory would be counted too, as would a wrapper's: a helper
      // under qemu-user is a copy of the emulator.)
      if (!runsWrapped()) {
        EXPECT_LE(kibibytes, 128) << "helper " << pid;
      }
#endif
    }
    expectLeftBehindHarmless(1);
    servers_.clear();
    umount2(path("after").c_str(), MNT_DETACH);
    umount2(path("dead").c_str(), MNT_DETACH);
  }
  useFusectl(false);
}

// The name a helper takes for requests on the FUSE file system at mount.
std::string helperNameFor(const std::string& mount) {
  struct stat status {};
  if (stat(mount.c_str(), &status) != 0) return "";
  char name[32];
  std::snprintf(name, sizeof name, "fshelper@%x", minor(status.st_dev));
  return std::string(name).substr(0, 15);
}

std::string processName(pid_t pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

char processState(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? 0 : text[close + 2];
}

// Waits until one of pids waits uninterruptibly (state D) under name, as a
// helper stuck on a FUSE mount does; false when none did within the time.
bool waitsUnder(const std::function<std::vector<pid_t>()>& pids, const std::string& name, milliseconds time) {
  const auto until = Clock::now() + time;
  while (Clock::now() < until) {
    for (const pid_t pid : pids()) {
      if (processState(pid) == 'D' && processName(pid) == name) return true;
    }
    std::this_thread::sleep_for(milliseconds(5));
  }
  return false;
}

// Starts a process that asks the statistics of path, and waits forever
// after.
pid_t askInAChild(const std::string& path) {
  const pid_t child = fork();
  if (child == 0) {
    struct statfs stats {};
    statfs(path.c_str(), &stats);
    for (;;) pause();
  }
  return child;
}

// The kernel learns that a FUSE server takes no interrupts from its answer
// to the first, which it sends for a request the server has read when its
// process gets a signal. Until then a waiting request sleeps
// interruptibly (state S); after, uninterruptibly (D), as a stuck one does.
// A request killed before the server read it sends no interrupt, so this
// tries until a request waits in state D; false when none did.
bool learnsNoInterrupts(const std::string& path) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    const pid_t interrupted = askInAChild(path);
    std::this_thread::sleep_for(milliseconds(300));
    kill(interrupted, SIGKILL);
    waitpid(interrupted, nullptr, 0);
    const pid_t probe = askInAChild(path);
    char state = 0;
    for (int look = 0; look < 50 && state != 'D'; ++look) {
      std::this_thread::sleep_for(milliseconds(10));
      state = processState(probe);
    }
    kill(probe, SIGKILL);
    waitpid(probe, nullptr, 0);
    if (state == 'D') return true;
  }
  return false;
}

constexpr uid_t kNobody = 65534;

bool becomeNobody() {
  return setgroups(0, nullptr) == 0 && setresgid(kNobody, kNobody, kNobody) == 0 &&
         setresuid(kNobody, kNobody, kNobody) == 0;
}

// A FUSE mount that is slow but alive (it answers after 1 s) and whose
// server refuses interrupts, so that whoever waits on it waits
// uninterruptibly, as a stuck helper does: a process waiting on it under a
// helper's name is no known stall unless it is one of our helpers that a
// run gave up. Neither another user's process named like one nor a live
// helper of a concurrent run makes a listing skip the mount: it is asked,
// and listed with its sizes. (Where fusectl can be mounted it is, so that
// the kernel's count of waiting requests is above 0, as for a real stall.)
TEST_F(StalledMounts, NeitherALookAlikeNorALiveHelperIsAKnownStall) {
  useFusectl(true);
  serve("slow", {.answer = FuseAnswer::kLate, .lateMilliseconds = 1000, .refusesInterrupts = true});
  const std::string slow = path("slow");
  const std::string name = helperNameFor(slow);
  ASSERT_NE(name, "");
  armAll();
  ASSERT_TRUE(learnsNoInterrupts(slow));

  {
    SCOPED_TRACE("another user's process named like a helper");
    const pid_t lookAlike = fork();
    ASSERT_GE(lookAlike, 0);
    if (lookAlike == 0) {
      if (!becomeNobody()) _exit(1);
      prctl(PR_SET_NAME, name.c_str());
      for (;;) {
        struct statfs stats {};
        statfs(slow.c_str(), &stats);
      }
    }
    EXPECT_TRUE(waitsUnder([&] { return std::vector<pid_t>{lookAlike}; }, name, milliseconds(3000)));
    milliseconds took{};
    const Outcome outcome = timedRun({"fs.disks"}, took);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(sizesByMount(outcome.out).at(slow), kFuseSizes);
    kill(lookAlike, SIGKILL);
    waitpid(lookAlike, nullptr, 0);
  }
  {
    SCOPED_TRACE("a live helper of a concurrent run");
    Outcome first;
    milliseconds tookFirst{};
    std::thread run([&] { first = timedRun({"fs.disks"}, tookFirst); });
    const std::vector<pid_t> servers = serverPids();
    const bool waiting = waitsUnder(
        [&] {
          std::vector<pid_t> helpers;
          for (const pid_t tool : adoptedProcesses(servers)) {
            for (const Process& child : childrenOf(tool)) helpers.push_back(child.pid);
          }
          return helpers;
        },
        name, milliseconds(3000));
    EXPECT_TRUE(waiting);
    milliseconds took{};
    const Outcome second = timedRun({"fs.disks"}, took);
    run.join();
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(sizesByMount(second.out).at(slow), kFuseSizes);
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(sizesByMount(first.out).at(slow), kFuseSizes);
  }
  useFusectl(false);
}

// A look-alike of our own user: a process of the test's (the same user
// ids, another program) named after the dead mount's connection and stuck
// on it with SIGKILL pending, as a helper given up on is; fusectl counts
// its request as waiting. Only its program tells it apart: the listing
// asks the mount and gives it up after its 2 s, where taking the look-alike
// for a known stall would list it at once.
TEST_F(StalledMounts, OurOwnUsersLookAlikeUnderAnotherProgramIsNoKnownStall) {
  useFusectl(true);
  serve("dead", {.answer = FuseAnswer::kNever});
  const std::string dead = path("dead");
  const std::string name = helperNameFor(dead);
  ASSERT_NE(name, "");
  armAll();
  const pid_t lookAlike = fork();
  ASSERT_GE(lookAlike, 0);
  if (lookAlike == 0) {
    prctl(PR_SET_NAME, name.c_str());
    struct statfs stats {};
    statfs(dead.c_str(), &stats);
    _exit(0);
  }
  // Killed once the server has its request, it stays in the kernel.
  std::this_thread::sleep_for(milliseconds(300));
  kill(lookAlike, SIGKILL);
  EXPECT_TRUE(waitsUnder([&] { return std::vector<pid_t>{lookAlike}; }, name, milliseconds(3000)));
  milliseconds took{};
  const Outcome outcome = timedRun({"fs.disks"}, took);
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(sizesByMount(outcome.out).at(dead), kNone);
  EXPECT_GE(took, milliseconds(1900));
  for (auto& server : servers_) server->stop();
  EXPECT_TRUE(allGoneWithin({lookAlike}, milliseconds(5000)));
  EXPECT_TRUE(allGoneWithin(adoptedProcesses({}), milliseconds(5000)));
  useFusectl(false);
}

// The run's user may make no more processes (RLIMIT_NPROC, as a cgroup's
// pids.max would bind root too): the tool has no helper, and makes no
// request that a server may hold. fs.disks asks the mounts that no server
// answers for itself and lists the others as not answered; fs.usage and
// fs.ensureDirWritable fail at once with the reason no helper could be
// made, but for a mount an earlier run gave up on, which fs.usage knows as
// the stalled one it is.
// Each limited run makes no timed wait of its own, so it ends in tens of
// milliseconds even on a busy machine; the bound of 1.5 s is far below
// what a bounded request would wait (2 s, 5 s) and a hang never ends.
TEST_F(StalledMounts, AtAProcessLimitAKnownStallIsAnsweredAtOnce) {
  // qemu-user starts a thread of its own, which the limit refuses.
  if (runsWrapped()) GTEST_SKIP() << "a wrapper such as qemu-user would run under the process limit instead";
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP()
      << "LeakSanitizer checks each run from a thread of its own at its end, which the process limit "
         "refuses; the other builds run this test";
#endif
  useFusectl(false);
  serve("dead", {.answer = FuseAnswer::kNever});
  ASSERT_EQ(mountTmpfs(path("after")), "");
  armAll();
  const auto asNobody = [](bool limited) -> e2e::Setup {
    return [limited] {
      if (!becomeNobody()) return std::string("cannot become nobody: ") + std::strerror(errno);
      // Lowered only after the change of user, which would otherwise mark
      // the process over its limit and fail its exec.
      const rlimit one{.rlim_cur = 1, .rlim_max = 1};
      if (limited && setrlimit(RLIMIT_NPROC, &one) != 0) return std::string("setrlimit");
      return std::string();
    };
  };
  // The first run, a poller's fs.usage, can make helpers: it gives the dead
  // mount up after 5 s and leaves its helper behind, named after the
  // mount's device, which counts against the user's processes as well.
  milliseconds took{};
  const Outcome first = timedRun({"fs.usage", "-dirPath", path("dead")}, took, asNobody(false));
  ASSERT_EQ(first.setupError, "");
  EXPECT_EQ(first.status, 2);
  EXPECT_GE(took, milliseconds(4900));

  const Outcome listing = timedRun({"fs.disks"}, took, asNobody(true));
  EXPECT_EQ(listing.status, 0) << listing.err;
  EXPECT_EQ(sizesByMount(listing.out).at(path("dead")), kNone);
  EXPECT_EQ(sizesByMount(listing.out).at(path("after")), kMebibyte);
  EXPECT_LT(took, milliseconds(1500) + wrapperSlack());

  struct Case {
    std::string path;
    int status;
    std::string out;
    std::string errStart;
  };
  const std::string unmade = path("after") + "/new";
  const Case cases[] = {
      {path("dead"), 2, "", "panic: operation timed out\n\n"},
      {path("dead") + "/../dead/./x", 2, "", "panic: operation timed out\n\n"},
      {path("after"), 2, "", "panic: resource temporarily unavailable\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("fs.usage " + c.path);
    const Outcome usage = timedRun({"fs.usage", "-dirPath", c.path}, took, asNobody(true));
    EXPECT_EQ(usage.status, c.status) << usage.err;
    EXPECT_EQ(usage.out, c.out);
    EXPECT_EQ(usage.err.substr(0, c.errStart.size()), c.errStart);
    EXPECT_LT(took, milliseconds(1500) + wrapperSlack());
  }
  const Outcome ensure = timedRun({"fs.ensureDirWritable", "-path", unmade}, took, asNobody(true));
  expectFailure(ensure,
                "can't create dir " + unmade + ": mkdir " + unmade + ": resource temporarily unavailable");
  EXPECT_LT(took, milliseconds(1500) + wrapperSlack());
  EXPECT_NE(access(unmade.c_str(), F_OK), 0);
  expectLeftBehindHarmless(1);
}

// Helpers that runs left stuck in the kernel: children of this test (a
// subreaper, which they come to once their run has ended) waiting
// uninterruptibly.
std::size_t helpersStuck() {
  std::size_t stuck = 0;
  for (const Process& child : childrenOf(getpid())) stuck += child.state == 'D' ? 1 : 0;
  return stuck;
}

// One run of a poller: what the caller sees, and whether it came at once
// (from what an earlier run left) or after the run's own bound of 5 s.
// A run that knows the stall makes no timed wait, so it ends in tens of
// milliseconds even on a busy machine; 500 ms is far below the bound.
void expectPollerRun(const Outcome& outcome, milliseconds took, bool atOnce, const std::string& failure) {
  expectFailure(outcome, failure);
  if (atOnce) {
    EXPECT_LT(took, milliseconds(500) + wrapperSlack());
  } else {
    EXPECT_GE(took, milliseconds(4900));
  }
}

// A poller of one path under a dead FUSE mount: the first run gives up
// after 5 s and leaves its helper, named after what the path waits on;
// every later run knows the stall from it and fails at once, leaving
// nothing more: one helper per connection, or per path for a path that
// reaches the mount through a symbolic link, not one per run. With and
// without fusectl.
TEST_F(StalledMounts, PollingUsageLeavesOneHelperPerDeadConnection) {
  for (const bool fusectl : {false, true}) {
    SCOPED_TRACE(fusectl ? "with fusectl" : "without fusectl");
    if (!useFusectl(fusectl)) {
      std::printf("skipped with fusectl: cannot mount it: %s\n", std::strerror(errno));
      continue;
    }
    serve("dead", {.answer = FuseAnswer::kNever});
    ASSERT_EQ(symlink(path("dead").c_str(), path("link").c_str()), 0);
    armAll();
    struct Case {
      const char* what;
      std::string dirPath;
      std::string workingDirectory;
      int runs;
      bool firstAtOnce;
      std::size_t left;
    };
    const Case cases[] = {
        {"on the mount", path("dead/x"), "", 12, false, 1},
        // Taken from the working directory, by names: the same connection.
        {"relative", "dead/y", base_, 3, true, 1},
        // Its names reach no FUSE mount: known by the path itself.
        {"through a symbolic link", path("link/x"), "", 12, false, 2},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      RunOptions options;
      options.workingDirectory = c.workingDirectory;
      for (int run = 0; run < c.runs; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const auto start = Clock::now();
        const Outcome outcome = e2e::run({"fs.usage", "-dirPath", c.dirPath}, options);
        const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
        expectPollerRun(outcome, took, run > 0 || c.firstAtOnce, "operation timed out");
      }
      EXPECT_EQ(helpersStuck(), c.left);
    }
    servers_.clear();
    unlink(path("link").c_str());
    umount2(path("dead").c_str(), MNT_DETACH);
  }
  useFusectl(false);
}

// The same for fs.ensureDirWritable under a dead mount: later runs fail at
// once with the step of the first place of the path on the dead
// connection; through a symbolic link, with the step the first run
// stalled at, which its helper was named after.
TEST_F(StalledMounts, PollingEnsureLeavesOneHelperPerDeadConnection) {
  for (const bool fusectl : {false, true}) {
    SCOPED_TRACE(fusectl ? "with fusectl" : "without fusectl");
    if (!useFusectl(fusectl)) {
      std::printf("skipped with fusectl: cannot mount it: %s\n", std::strerror(errno));
      continue;
    }
    serve("dead", {.answer = FuseAnswer::kNever});
    ASSERT_EQ(symlink(path("dead").c_str(), path("link").c_str()), 0);
    armAll();
    struct Case {
      const char* what;
      std::string dirPath;
      // The failure of the later runs; empty: the first run's.
      std::string failure;
      std::size_t left;
    };
    const Case cases[] = {
        {"on the mount", path("dead/new/a"),
         "can't create dir " + path("dead/new/a") + ": mkdir " + path("dead") + ": operation timed out", 1},
        {"through a symbolic link", path("link/new"), "", 2},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      std::string failure = c.failure;
      for (int run = 0; run < 12; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        milliseconds took{};
        const Outcome outcome = timedRun({"fs.ensureDirWritable", "-path", c.dirPath}, took);
        if (run == 0) {
          EXPECT_EQ(outcome.status, 2);
          EXPECT_GE(took, milliseconds(4900));
          const std::string panic = "panic: ";
          if (failure.empty())
            failure = outcome.err.substr(panic.size(), outcome.err.find('\n') - panic.size());
          std::printf("%s: first run: %s\n", c.what, failure.c_str());
          continue;
        }
        expectPollerRun(outcome, took, true, failure);
      }
      EXPECT_EQ(helpersStuck(), c.left);
    }
    servers_.clear();
    unlink(path("link").c_str());
    umount2(path("dead").c_str(), MNT_DETACH);
  }
  useFusectl(false);
}

// With one descriptor to spare beside the three standard ones (prlimit
// --nofile=4), the process table is still read, one file at a time: a
// listing knows the stall its first run left, and so does fs.usage.
// (Before, the table could not be read, which counted as no known stall:
// every run took 2 s and left one more helper.)
TEST_F(StalledMounts, WithOneDescriptorToSpareAKnownStallIsStillKnown) {
  if (runsWrapped()) {
    GTEST_SKIP() << "a wrapper such as qemu-user or valgrind would run under the limit instead";
  }
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP()
      << "UndefinedBehaviorSanitizer checks whether memory can be read through a pipe of its own, two "
         "descriptors, which the limit refuses; the other builds run this test";
#endif
  useFusectl(false);
  serve("dead", {.answer = FuseAnswer::kNever});
  ASSERT_EQ(mountTmpfs(path("after")), "");
  armAll();
  const e2e::Setup fourDescriptors = [] {
    // Only the standard three reach fshelper: a descriptor that the test's
    // own caller (ctest) passes down would take the one to spare.
    for (int fd = 3; fd < 1024; ++fd) fcntl(fd, F_SETFD, FD_CLOEXEC);
    const rlimit four{.rlim_cur = 4, .rlim_max = 4};
    return setrlimit(RLIMIT_NOFILE, &four) == 0 ? std::string() : errnoText("setrlimit");
  };
  for (int run = 0; run < 4; ++run) {
    SCOPED_TRACE("fs.disks run " + std::to_string(run));
    milliseconds took{};
    const Outcome outcome = timedRun({"fs.disks"}, took, fourDescriptors);
    ASSERT_EQ(outcome.setupError, "");
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    const std::map<std::string, Sizes> sizes = sizesByMount(outcome.out);
    EXPECT_EQ(sizes.at(path("dead")), kNone);
    EXPECT_EQ(sizes.at(path("after")), kMebibyte);
    if (run == 0) {
      EXPECT_GE(took, milliseconds(1900));
    } else {
      EXPECT_LT(took, milliseconds(500) + wrapperSlack());
    }
  }
  EXPECT_EQ(helpersStuck(), 1u);
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE("fs.usage run " + std::to_string(run));
    milliseconds took{};
    expectPollerRun(timedRun({"fs.usage", "-dirPath", path("dead")}, took, fourDescriptors), took, true,
                    "operation timed out");
  }
  milliseconds took{};
  const Outcome healthy = timedRun({"fs.usage", "-dirPath", path("after")}, took, fourDescriptors);
  EXPECT_EQ(healthy.status, 0) << healthy.err;
  EXPECT_EQ(healthy.out, R"({"freeSize":1048576,"fullSize":1048576})");
  EXPECT_EQ(helpersStuck(), 1u);
}

// Under a /proc mounted with hidepid=2, a plain user sees only their own
// processes, which is all the check looks for: the helpers a user's runs
// left are still known.
TEST_F(StalledMounts, UnderHidepidAUsersOwnHelpersAreStillKnown) {
  FSHELPER_SKIP_IF(test::otherUsersMissing());
  useFusectl(false);
  serve("dead", {.answer = FuseAnswer::kNever});
  armAll();
  const e2e::Setup hiddenProcesses = [] {
    if (unshare(CLONE_NEWNS) != 0) return errnoText("unshare");
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return errnoText("private");
    if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, "hidepid=2") != 0) {
      return errnoText("mount proc with hidepid=2");
    }
    return becomeNobody() ? std::string() : errnoText("become nobody");
  };
  for (int run = 0; run < 4; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    milliseconds took{};
    const Outcome outcome = timedRun({"fs.usage", "-dirPath", path("dead")}, took, hiddenProcesses);
    if (outcome.setupError.starts_with("mount proc")) GTEST_SKIP() << "cannot " << outcome.setupError;
    ASSERT_EQ(outcome.setupError, "");
    expectPollerRun(outcome, took, run > 0, "operation timed out");
  }
  EXPECT_EQ(helpersStuck(), 1u);
}

// fshelper as process 1 of a PID namespace beside a dead mount: its
// listing comes whole and within its bound, and its output ends then; but
// the kernel keeps a namespace's process 1 until every other process in it
// has gone, so its exit status waits for the helper it left stuck, and
// comes once the server ends. (The namespace is made as `unshare --pid
// --fork` makes it, but the process that waits for the status holds none
// of the streams: unshare(1) itself keeps them open while it waits, so
// through it their end waits for the status too.) The run's own wait is
// its bound; the second of margin above it holds on a busy machine.
TEST_F(StalledMounts, AsProcessOneItsStatusWaitsForTheHelperItLeft) {
  if (runsWrapped())
    GTEST_SKIP() << "a wrapper such as qemu-user would be process 1 of the namespace instead";
  serve("dead", {.answer = FuseAnswer::kNever});
  armAll();
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  const auto start = Clock::now();
  const pid_t waiter = fork();
  ASSERT_GE(waiter, 0);
  if (waiter == 0) {
    if (unshare(CLONE_NEWPID) != 0) _exit(126);
    const pid_t first = fork();
    if (first == 0) {
      dup2(out[1], 1);
      execl(binaryPath(), binaryPath(), "fs.disks", nullptr);
      _exit(127);
    }
    close(out[1]);
    int status = 0;
    while (waitpid(first, &status, 0) < 0 && errno == EINTR) {
    }
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 125);
  }
  close(out[1]);
  std::string listing;
  char buffer[4096];
  for (ssize_t got; (got = read(out[0], buffer, sizeof buffer)) != 0;) {
    if (got > 0) listing.append(buffer, static_cast<std::size_t>(got));
    if (got < 0 && errno != EINTR) break;
  }
  const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
  std::printf("the listing of process 1 after %lld ms\n", static_cast<long long>(took.count()));
  close(out[0]);
  int status = -1;
  if (listing.empty() && waitpid(waiter, &status, 0) == waiter && WEXITSTATUS(status) == 126) {
    GTEST_SKIP() << "cannot make a PID namespace here";
  }
  EXPECT_GE(took, milliseconds(1900));
  EXPECT_LT(took, milliseconds(4500));
  ASSERT_TRUE(sizesByMount(listing).contains(path("dead"))) << listing;
  EXPECT_EQ(sizesByMount(listing).at(path("dead")), kNone);
  // Held while the helper is stuck, longer than the run's own end takes.
  std::this_thread::sleep_for(milliseconds(1000));
  EXPECT_EQ(waitpid(waiter, &status, WNOHANG), 0);
  for (auto& server : servers_) server->stop();
  const auto until = Clock::now() + milliseconds(5000);
  pid_t ended = 0;
  while ((ended = waitpid(waiter, &status, WNOHANG)) == 0 && Clock::now() < until) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_EQ(ended, waiter);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(StalledMounts, ALargeTableWithADeadMountFirstKeepsEveryOtherSize) {
  // The dead mount comes first, in the first run of requests that a helper
  // takes: the rest of that run goes to other helpers, and every mount
  // after it keeps its size.
  serve("dead", {.answer = FuseAnswer::kNever});
  constexpr int kMounts = 600;
  for (int i = 0; i < kMounts; ++i) ASSERT_EQ(mountTmpfs(path("m" + std::to_string(i))), "");
  armAll();
  std::map<std::string, Sizes> expected{{path("dead"), kNone}};
  for (int i = 0; i < kMounts; ++i) expected.emplace(path("m" + std::to_string(i)), kMebibyte);
  expectListing(expected);
  expectLeftBehindHarmless(1);
}

// A helper killed from outside while the server works on its request: a
// kill is not a stall, so the request is asked again and answered.
TEST_F(StalledMounts, ARequestWhoseHelperIsKilledIsAskedAgain) {
  serve("late", {.answer = FuseAnswer::kLate, .lateMilliseconds = 1000});
  ASSERT_EQ(mountTmpfs(path("after")), "");
  armAll();
  const std::vector<std::vector<std::string>> commands = {{"fs.disks"},
                                                          {"fs.usage", "-dirPath", path("late")}};
  for (const std::vector<std::string>& command : commands) {
    SCOPED_TRACE(command.front());
    Outcome outcome;
    milliseconds took{};
    std::thread run([&] { outcome = timedRun(command, took); });
    EXPECT_TRUE(killAWaitingHelper(serverPids()));
    run.join();
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    if (command.front() == "fs.disks") {
      const std::map<std::string, Sizes> sizes = sizesByMount(outcome.out);
      EXPECT_EQ(sizes.at(path("late")), kFuseSizes);
      EXPECT_EQ(sizes.at(path("after")), kMebibyte);
    } else {
      EXPECT_EQ(outcome.out, R"({"freeSize":1024000,"fullSize":4096000})");
    }
    // The first answer, and the second to the request asked again.
    EXPECT_GE(took, milliseconds(1900));
    EXPECT_LT(took, milliseconds(3000) + wrapperSlack());
  }
}

TEST_F(StalledMounts, UsageTimesOutAfterFiveSeconds) {
  serve("dead", {.answer = FuseAnswer::kNever});
  armAll();
  milliseconds took{};
  const Outcome outcome = timedRun({"fs.usage", "-dirPath", path("dead")}, took);
  EXPECT_EQ(outcome.status, 2);
  EXPECT_EQ(outcome.out, "");
  const std::string failure = "panic: operation timed out\n\n";
  EXPECT_EQ(outcome.err.substr(0, failure.size()), failure);
  EXPECT_GE(took, milliseconds(4900));
  EXPECT_LT(took, milliseconds(7000) + wrapperSlack());
  expectLeftBehindHarmless(1);
}

TEST_F(StalledMounts, UsageOfALateAnswerInsideTheBound) {
  serve("late", {.answer = FuseAnswer::kLate, .lateMilliseconds = 2500});
  armAll();
  milliseconds took{};
  const Outcome outcome = timedRun({"fs.usage", "-dirPath", path("late")}, took);
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, R"({"freeSize":1024000,"fullSize":4096000})");
  EXPECT_LT(took, milliseconds(4500) + wrapperSlack());
}

TEST_F(StalledMounts, AServerThatStopsReadingLeavesNothingBehind) {
  serve("deaf", {.answer = FuseAnswer::kStopReading});
  ASSERT_EQ(mountTmpfs(path("after")), "");
  armAll();
  milliseconds took{};
  const Outcome outcome = timedRun({"fs.disks"}, took);
  EXPECT_EQ(outcome.status, 0);
  const std::map<std::string, Sizes> sizes = sizesByMount(outcome.out);
  EXPECT_EQ(sizes.at(path("deaf")), kNone);
  EXPECT_EQ(sizes.at(path("after")), kMebibyte);
  EXPECT_LT(took, milliseconds(4500) + wrapperSlack());
  // A request the server never read ends with the kill, server or not.
  EXPECT_TRUE(allGoneWithin(adoptedProcesses(serverPids()), milliseconds(2000)));
}

// Callers that leave the process odd signal settings.
TEST_F(StalledMounts, CallersThatIgnoreOrBlockSignals) {
  const std::pair<const char*, e2e::Setup> callers[] = {
      {"ignores SIGCHLD",
       [] {
         signal(SIGCHLD, SIG_IGN);
         return std::string();
       }},
      {"blocks every signal",
       [] {
         sigset_t all;
         sigfillset(&all);
         sigprocmask(SIG_BLOCK, &all, nullptr);
         return std::string();
       }},
  };
  for (std::size_t i = 0; i < std::size(callers); ++i) {
    const auto& [caller, setup] = callers[i];
    // A dead mount of its own: one that an earlier run gave up on is known
    // stalled and not asked again.
    const std::string dead = "dead" + std::to_string(i);
    serve(dead, {.answer = FuseAnswer::kNever});
    armAll();
    milliseconds took{};
    const Outcome outcome = timedRun({"fs.disks"}, took, setup);
    EXPECT_EQ(outcome.status, 0) << caller;
    EXPECT_EQ(sizesByMount(outcome.out).at(path(dead)), kNone) << caller;
    EXPECT_GE(took, milliseconds(1900)) << caller;
    EXPECT_LT(took, milliseconds(4500) + wrapperSlack()) << caller;
  }
  expectLeftBehindHarmless(2);
}

// A step of fs.ensureDirWritable on the FUSE file system at mount: the
// arguments after the command, the names looked up before the server stops
// answering (so that the kernel trusts what it was told of them: the mount
// point's status among them, which the walk reads as it does every
// directory's), and the failure when that step does not come back for
// cause.
struct EnsureStep {
  const char* what;
  std::vector<std::string> arguments;
  std::vector<std::string> knownBefore;
  std::string failure;
  // Also binds the file system's passwd over /etc/passwd for the run.
  bool accountFileStalls = false;
};

std::vector<EnsureStep> ensureSteps(const std::string& mount, const std::string& cause) {
  return {
      {"a lookup",
       {"-path", mount + "/fresh/x"},
       {mount},
       "can't create dir " + mount + "/fresh/x: mkdir " + mount + "/fresh: " + cause},
      {"a creation",
       {"-path", mount + "/cached/new"},
       {mount, mount + "/cached", mount + "/cached/new"},
       "can't create dir " + mount + "/cached/new: mkdir " + mount + "/cached/new: " + cause},
      {"the ownership change",
       {"-path", mount + "/cached", "-username", "root"},
       {mount, mount + "/cached"},
       "chown " + mount + "/cached: " + cause},
  };
}

// fs.ensureDirWritable on a file system that stops answering at each kind
// of call it makes there: the run fails within its 5 s with the error of
// the step that stalled, and what it made before stays made.
TEST_F(StalledMounts, EnsureFailsWithTheStepThatStalled) {
  const std::string dead = path("dead");
  const std::string made = path("made");
  std::vector<EnsureStep> cases = ensureSteps(dead, "operation timed out");
  // From a working directory in the scratch area: a walk from / may pass a
  // directory that its group may write (a /tmp of mode 0775), and read the
  // account file for that group's users before it makes anything.
  cases.push_back({"the account file",
                   {"-path", "made/a/b", "-username", "root"},
                   {dead + "/passwd"},
                   "user root not found. open /etc/passwd: operation timed out",
                   true});
  for (const EnsureStep& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedFuse& server = serve("dead", {.answer = FuseAnswer::kNever});
    struct stat status {};
    for (const std::string& known : c.knownBefore) stat(known.c_str(), &status);
    e2e::Setup setup;
    if (c.accountFileStalls) {
      // In a namespace of the run's own; the server stops answering only
      // once the bind is made, which asks it.
      setup = [&] {
        if (unshare(CLONE_NEWNS) != 0) return std::string("unshare");
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return std::string("private");
        if (mount((dead + "/passwd").c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0) {
          return std::string("bind passwd: ") + std::strerror(errno);
        }
        server.arm();
        usleep(50'000);
        if (chdir(path("").c_str()) != 0) return std::string("chdir: ") + std::strerror(errno);
        return std::string();
      };
    } else {
      armAll();
    }
    std::vector<std::string> arguments = {"fs.ensureDirWritable"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    milliseconds took{};
    const Outcome outcome = timedRun(arguments, took, setup);
    expectFailure(outcome, c.failure);
    EXPECT_GE(took, milliseconds(4900));
    EXPECT_LT(took, milliseconds(7000) + wrapperSlack());
    expectLeftBehindHarmless(1);
    servers_.clear();
    umount2(dead.c_str(), MNT_DETACH);
  }
  // What was made before the account file stalled stays made.
  EXPECT_EQ(access((made + "/a/b").c_str(), F_OK), 0);
}

// fs.ensureDirWritable whose helper is killed from outside at each kind of
// call it makes on a file system that does not read its requests (so that
// the kill ends the helper at once): the run fails at once with the error
// of the step that was interrupted, and ends as any failed run does.
TEST_F(StalledMounts, EnsureNamesTheStepWhereItsHelperWasKilled) {
  const std::string deaf = path("deaf");
  for (const EnsureStep& c : ensureSteps(deaf, "interrupted system call")) {
    SCOPED_TRACE(c.what);
    serve("deaf", {.answer = FuseAnswer::kStopReading});
    struct stat status {};
    for (const std::string& known : c.knownBefore) stat(known.c_str(), &status);
    armAll();
    std::vector<std::string> arguments = {"fs.ensureDirWritable"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    Outcome outcome;
    milliseconds took{};
    std::thread run([&] { outcome = timedRun(arguments, took); });
    EXPECT_TRUE(killAWaitingHelper(serverPids()));
    run.join();
    expectFailure(outcome, c.failure);
    EXPECT_LT(took, milliseconds(2000) + wrapperSlack());
    servers_.clear();
    umount2(deaf.c_str(), MNT_DETACH);
  }
}

// A hundred mounts that each answer after 1.8 s, just inside their limit
// of 2 s: asked all at once, each is answered in time, and the listing has
// every real size after about 2 s. (Asked a few dozen at a time, as
// before, the later ones would wait past the listing's 5 s.) Each answer
// comes 1.8 s after its server read the request, and its helper gives up 2 s
// after it began it: 200 ms for the request to reach a server that waits
// in poll and for the answer to come back, far more than a busy machine
// takes to wake a waiting process. The upper bound of 3 s is one round of
// requests with a second to spare; a second round would take 3.6 s.
TEST_F(StalledMounts, AHundredSlowMountsAreAllAnsweredInTime) {
  constexpr int kSlowMounts = 100;
  for (int i = 0; i < kSlowMounts; ++i) {
    serve("slow" + std::to_string(i), {.answer = FuseAnswer::kLate, .lateMilliseconds = 1800});
  }
  armAll();
  milliseconds took{};
  const Outcome outcome = timedRun({"fs.disks"}, took);
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  const std::map<std::string, Sizes> sizes = sizesByMount(outcome.out);
  int answered = 0;
  for (int i = 0; i < kSlowMounts; ++i) {
    const auto found = sizes.find(path("slow" + std::to_string(i)));
    if (found != sizes.end() && found->second == kFuseSizes) ++answered;
  }
  EXPECT_EQ(answered, kSlowMounts);
  EXPECT_LT(took, milliseconds(3000) + wrapperSlack());
  std::printf("%d mounts answering after 1.8 s: %lld ms\n", kSlowMounts,
              static_cast<long long>(took.count()));
}

// A limit on the processes a run may have, itself included: a pids control
// group of the test's own where the machine has the controller, which binds
// root too, as systemd's TasksMax does; else the user nobody under
// RLIMIT_NPROC, which counts every process of that user.
class ProcessLimit {
 public:
  explicit ProcessLimit(int processes) : processes_(processes) {
    if (geteuid() != 0) {
      problem_ = "needs root for a pids control group or to run as nobody under RLIMIT_NPROC, " +
                 test::runningAs() + "; run the tests as root";
      return;
    }
    for (const std::string root : {"/sys/fs/cgroup/pids", "/sys/fs/cgroup"}) {
      const std::string group = root + "/fshelper-test-" + std::to_string(getpid());
      if (mkdir(group.c_str(), 0755) != 0) continue;
      if (access((group + "/pids.max").c_str(), F_OK) == 0 &&
          writeFile(group + "/pids.max", std::to_string(processes))) {
        group_ = group;
        return;
      }
      rmdir(group.c_str());
    }
  }
  // The group goes once the last of its processes (helpers left stuck,
  // which go once their servers end) has.
  ~ProcessLimit() {
    if (group_.empty()) return;
    for (int look = 0; look < 500 && rmdir(group_.c_str()) != 0 && errno == EBUSY; ++look) usleep(10'000);
  }
  ProcessLimit(const ProcessLimit&) = delete;
  ProcessLimit& operator=(const ProcessLimit&) = delete;

  const std::string& problem() const { return problem_; }

  // Puts the run under the limit.
  e2e::Setup setup() const {
    return [group = group_, processes = processes_]() -> std::string {
      if (!group.empty()) return writeFile(group + "/cgroup.procs", "0") ? "" : errnoText("join " + group);
      if (!becomeNobody()) return errnoText("become nobody");
      const rlimit limit{.rlim_cur = static_cast<rlim_t>(processes),
                         .rlim_max = static_cast<rlim_t>(processes)};
      return setrlimit(RLIMIT_NPROC, &limit) == 0 ? "" : errnoText("setrlimit");
    };
  }

 private:
  int processes_;
  std::string group_;
  std::string problem_;
};

// Why a test of a limit on processes cannot run here, or nothing.
std::string processLimitsUntestable() {
  // qemu-user starts a thread of its own, which the limit refuses.
  if (runsWrapped()) return "a wrapper such as qemu-user would run under the process limit instead";
#if defined(__SANITIZE_ADDRESS__)
  return "LeakSanitizer checks each run from a thread of its own at its end, which the process limit "
         "refuses; the other builds run this test";
#endif
  return {};
}

// A limit that lets exactly one helper live, and the one there is stalls on
// the first dead mount: the healthy tmpfs mounts after it are answered by
// the tool itself, at once, with their real sizes; the FUSE mount after
// it, which the tool may not ask, is listed as not answered once the
// stalled helper is given up and none can replace it. The run waits once,
// for the 2 s after which the stalled request is given up; the bound of
// 2 s more covers a busy machine.
TEST_F(StalledMounts, AtALimitOfOneHelperTheHealthyMountsKeepTheirSizes) {
  const std::string untestable = processLimitsUntestable();
  if (!untestable.empty()) GTEST_SKIP() << untestable;
  const ProcessLimit limit(2);
  FSHELPER_SKIP_IF(limit.problem());
  serve("dead", {.answer = FuseAnswer::kNever});
  constexpr int kHealthy = 10;
  for (int i = 0; i < kHealthy; ++i) ASSERT_EQ(mountTmpfs(path("m" + std::to_string(i))), "");
  serve("late", {.answer = FuseAnswer::kLate, .lateMilliseconds = 100});
  armAll();
  milliseconds took{};
  const Outcome outcome = timedRun({"fs.disks"}, took, limit.setup());
  ASSERT_EQ(outcome.setupError, "");
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  const std::map<std::string, Sizes> sizes = sizesByMount(outcome.out);
  EXPECT_EQ(sizes.at(path("dead")), kNone);
  for (int i = 0; i < kHealthy; ++i) EXPECT_EQ(sizes.at(path("m" + std::to_string(i))), kMebibyte) << i;
  EXPECT_EQ(sizes.at(path("late")), kNone);
  EXPECT_GE(took, milliseconds(1900));
  EXPECT_LT(took, milliseconds(4000));
  std::printf("at a limit of one helper: %lld ms\n", static_cast<long long>(took.count()));
  expectLeftBehindHarmless(1);
}

// The same limit, and mounts that each answer after 1.5 s: the one helper
// asks them one after another, and the run's deadline, 5 s after its start
// less a tenth of a second for writing the result, ends the listing
// wherever it stands, the dead mounts after them never asked. The result
// comes within 5 s of the run's start; the 600 ms over it covers starting
// the run and a busy machine.
TEST_F(StalledMounts, AListingEndsWithinFiveSecondsOfItsStart) {
  const std::string untestable = processLimitsUntestable();
  if (!untestable.empty()) GTEST_SKIP() << untestable;
  const ProcessLimit limit(2);
  FSHELPER_SKIP_IF(limit.problem());
  for (int i = 0; i < 4; ++i) {
    serve("slow" + std::to_string(i), {.answer = FuseAnswer::kLate, .lateMilliseconds = 1500});
  }
  serve("dead0", {.answer = FuseAnswer::kNever});
  serve("dead1", {.answer = FuseAnswer::kNever});
  ASSERT_EQ(mountTmpfs(path("after")), "");
  armAll();
  milliseconds took{};
  const Outcome outcome = timedRun({"fs.disks"}, took, limit.setup());
  ASSERT_EQ(outcome.setupError, "");
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  const std::map<std::string, Sizes> sizes = sizesByMount(outcome.out);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(sizes.at(path("slow" + std::to_string(i))), kFuseSizes) << i;
  EXPECT_EQ(sizes.at(path("slow3")), kNone);
  EXPECT_EQ(sizes.at(path("dead0")), kNone);
  EXPECT_EQ(sizes.at(path("dead1")), kNone);
  EXPECT_EQ(sizes.at(path("after")), kMebibyte);
  EXPECT_GE(took, milliseconds(4900));
  EXPECT_LT(took, milliseconds(5600));
  std::printf("slow mounts asked in turn: %lld ms\n", static_cast<long long>(took.count()));
  // Before the limit's group goes, which it can only once empty.
  expectLeftBehindHarmless(0);
}

// Beside dead mounts, under a limit on memory (RLIMIT_AS, RLIMIT_DATA)
// stepped from the least with which fshelper starts at all, 64 KiB at a
// time, until each command has the memory for its helper: at every step
// each run ends within its bound, with its answer or a clear failure,
// never by a signal and never by asking the dead mount itself, which would
// never end. fs.usage and fs.ensureDirWritable ask the first dead mount;
// fs.disks lists them all, and asks one that no other run has asked, a
// fresh one for each limit: the step where its helper first waits for it
// shows (2 s), whatever known stalls of the others save. A run without memory for a helper makes
// no timed wait, so the bound of 1.5 s on it is far from a busy machine's
// few milliseconds; a run with one waits its bound (2 s, or 5 s less a
// tenth), and 600 ms over it cover a busy machine.
TEST_F(StalledMounts, SmallMemoryLimitsEndWithAnAnswerOrAClearError) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves terabytes of shadow memory and refuses to run under a memory "
                  "limit; the other builds run this test";
#endif
  if (runsWrapped()) GTEST_SKIP() << "a wrapper such as valgrind would run under the limit instead";
  serve("dead", {.answer = FuseAnswer::kNever});
  struct stat status {};
  stat(path("dead/cached").c_str(), &status);
  const rlim_t step = 64 * 1024;
  for (const int resource : {RLIMIT_AS, RLIMIT_DATA}) {
    const std::string name = resource == RLIMIT_AS ? "RLIMIT_AS" : "RLIMIT_DATA";
    const std::string fresh = "dead-" + name;
    serve(fresh, {.answer = FuseAnswer::kNever});
    armAll();
    const auto under = [resource](rlim_t bytes) -> e2e::Setup {
      return [resource, bytes]() -> std::string {
        const rlimit limit{.rlim_cur = bytes, .rlim_max = bytes};
        return setrlimit(resource, &limit) == 0 ? "" : errnoText("setrlimit");
      };
    };
    // The least limit, a step multiple, with which the usage listing runs.
    rlim_t low = 0;
    rlim_t high = rlim_t{256} << 20;
    while (high - low > step) {
      const rlim_t middle = (low + high) / 2 / step * step;
      RunOptions options;
      options.setup = under(middle);
      (run({}, options).status == 0 ? high : low) = middle;
    }
    struct Command {
      std::vector<std::string> arguments;
      bool done = false;
    };
    const std::string unmade = path("dead/cached/new");
    Command commands[] = {{{"fs.usage", "-dirPath", path("dead")}},
                          {{"fs.ensureDirWritable", "-path", unmade}},
                          {{"fs.disks"}}};
    for (rlim_t bytes = high; bytes < high + (rlim_t{8} << 20); bytes += step) {
      bool allDone = true;
      for (Command& command : commands) {
        if (command.done) continue;
        allDone = false;
        const std::string where = command.arguments[0] + " under " + name + " " + std::to_string(bytes);
        milliseconds took{};
        const Outcome outcome = timedRun(command.arguments, took, under(bytes));
        ASSERT_EQ(outcome.setupError, "") << where;
        ASSERT_EQ(outcome.signal, 0) << where << ": " << outcome.err;
        EXPECT_LT(took, milliseconds(5600)) << where;
        if (command.arguments[0] == "fs.disks" && outcome.status == 0) {
          const std::map<std::string, Sizes> sizes = sizesByMount(outcome.out);
          EXPECT_EQ(sizes.at(path("dead")), kNone) << where;
          EXPECT_EQ(sizes.at(path(fresh)), kNone) << where;
          command.done = took >= milliseconds(1900);
        } else {
          EXPECT_EQ(outcome.status, 2) << where;
          EXPECT_EQ(outcome.out, "") << where;
          const bool timedOut = outcome.err.find(": operation timed out\n\n") != std::string::npos;
          const bool noMemory = outcome.err.find("cannot allocate memory\n\n") != std::string::npos;
          EXPECT_TRUE(outcome.err.starts_with("panic: ") && (timedOut || noMemory))
              << where << ": " << outcome.err;
          command.done = timedOut;
        }
        if (command.done) {
          std::printf("%s: a helper from here on\n", where.c_str());
        } else {
          EXPECT_LT(took, milliseconds(1500)) << where;
        }
      }
      if (allDone) break;
    }
    for (const Command& command : commands)
      EXPECT_TRUE(command.done) << command.arguments[0] << " under " << name;
  }
  expectLeftBehindHarmless(1);
}

// A stack of 64 KiB (RLIMIT_STACK), beside a dead mount: the listing and
// the usage query end as they do with any stack, within their bounds, and
// the end of the run, which leaves a helper behind, takes no more stack
// than the rest of it. The bounds are those of any run with a dead mount.
TEST_F(StalledMounts, ASmallStackEndsWithoutASignal) {
  if (runsWrapped()) GTEST_SKIP() << "a wrapper such as qemu-user would run on the limited stack instead";
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's frames are several times larger; the other builds run this test";
#endif
  serve("dead", {.answer = FuseAnswer::kNever});
  ASSERT_EQ(mountTmpfs(path("after")), "");
  armAll();
  const e2e::Setup smallStack = [] {
    const rlimit limit{.rlim_cur = 64 * 1024, .rlim_max = 64 * 1024};
    return setrlimit(RLIMIT_STACK, &limit) == 0 ? std::string() : errnoText("setrlimit");
  };
  milliseconds took{};
  const Outcome listing = timedRun({"fs.disks"}, took, smallStack);
  ASSERT_EQ(listing.setupError, "");
  EXPECT_EQ(listing.signal, 0) << listing.err;
  EXPECT_EQ(listing.status, 0) << listing.err;
  EXPECT_EQ(sizesByMount(listing.out).at(path("dead")), kNone);
  EXPECT_EQ(sizesByMount(listing.out).at(path("after")), kMebibyte);
  EXPECT_LT(took, milliseconds(4500));
  const Outcome usage = timedRun({"fs.usage", "-dirPath", path("after")}, took, smallStack);
  EXPECT_EQ(usage.signal, 0) << usage.err;
  EXPECT_EQ(usage.out, R"({"freeSize":1048576,"fullSize":1048576})");
  expectLeftBehindHarmless(1);
}

}  // namespace
}  // namespace fshelper::e2e
