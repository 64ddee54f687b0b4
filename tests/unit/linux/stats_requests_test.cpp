// The bounded statistics requests: stalled requests given up on time, the
// answers of the others untouched, several helpers when requests are slow,
// a request asked again when its helper is killed from outside, and the
// requests made in the process itself when no helper can be made.
//
// A stalled request is a fake that never returns; the helper that makes it
// is killed. The clock is a fake too (fake_clock.h).
#include "platform/linux/stats_requests.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "error_text.h"
#include "fs/usage.h"
#include "platform/file_systems.h"
#include "platform/linux/known_stalls.h"
#include "platform/linux/raw_syscall.h"
#include "unit/linux/fake_clock.h"
#include "unit/linux/fake_kernel_files.h"
#include "unit/linux/fault_injection.h"
#include "unit/linux/helper_build.h"
#include "unit/linux/shared_with_helpers.h"

namespace fshelper::sys {
namespace {

std::atomic<int>& requests = sharedWithHelpers<std::atomic<int>>(0);
std::atomic<int>& clones = sharedWithHelpers<std::atomic<int>>(0);
std::atomic<int>& kills = sharedWithHelpers<std::atomic<int>>(0);
int cloneError = 0;

// "/stalled..." never answers, "/denied" fails, "/killed" ends the helper
// that asks it the first time, and every other path is a file system of
// 4096-byte blocks whose total is the length of its path.
long scriptedStatfs(const char* path, struct statfs* stats) {
  ++requests;
  if (std::strncmp(path, "/stalled", 8) == 0) fakeStall();
  if (std::strcmp(path, "/killed") == 0 && kills++ == 0) fakeKilledFromOutside();
  if (std::strcmp(path, "/denied") == 0) return -long{EACCES};
  stats->f_frsize = 4096;
  stats->f_blocks = std::strlen(path);
  stats->f_bavail = 1;
  return 0;
}

class BoundedStats : public ::testing::Test {
 protected:
  void SetUp() override {
    requests = 0;
    clones = 0;
    kills = 0;
    faults->statfs = scriptedStatfs;
    useFakeClock(syscalls);
  }

  // Sizes of a listing: the full size in blocks, or -1 for an empty answer.
  static std::vector<long> listing(const std::vector<std::string_view>& paths,
                                   StatsLimits limits = {.perRequest = kListingTimeoutSeconds * kSecond,
                                                         .afterFirstStall = kListingStallSeconds * kSecond}) {
    StatsSet* set = StatsSet::create(paths.size());
    EXPECT_NE(set, nullptr);
    if (set == nullptr) return {};
    for (std::size_t i = 0; i < paths.size(); ++i) (*set)[i].path = paths[i];
    EXPECT_TRUE(set->ask(limits));
    std::vector<long> blocks;
    for (std::size_t i = 0; i < set->size(); ++i) {
      const StatsAnswer& answer = (*set)[i].answer;
      blocks.push_back(answer.state() == StatsState::kAnswered ? static_cast<long>(answer.totalBlocks) : -1);
    }
    return blocks;
  }

  static Nanoseconds elapsed() { return fakeElapsed(); }

  ScopedSyscalls faults;
};

TEST_F(BoundedStats, UsageGivesUpAfterFiveSecondsWithTimedOut) {
  const Result<UsageInfo> sizes = getFsSizes("/stalled");
  ASSERT_FALSE(sizes);
  EXPECT_EQ(errorText(sizes), "operation timed out");
  EXPECT_EQ(elapsed(), kStatsTimeoutSeconds * kSecond);
  // The next request gets a helper of its own and its answer.
  const Result<UsageInfo> next = getFsSizes("/a");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->FullSize, 2u * 4096);
}

TEST_F(BoundedStats, ListingGivesUpAStalledMountOnTimeAndGoesOn) {
  EXPECT_EQ(listing({"/a", "/stalled", "/bb", "/denied", std::string_view("/x\0y", 4), "/ccc"}),
            (std::vector<long>{2, -1, 3, -1, -1, 4}));
  // Helpers date their own requests: given up exactly when its time is up.
  EXPECT_EQ(elapsed(), kListingTimeoutSeconds * kSecond);
  // The path with a NUL never reached the system.
  EXPECT_EQ(requests, 5);
}

TEST_F(BoundedStats, ManyStallsEndWhenTheFirstStalledRequestIsFiveSecondsOld) {
  // More stalled mounts than helpers may ever be started, in waves of
  // helpers given up and replaced, between two healthy ones: however many
  // waves, the listing ends five seconds after the first stalled request
  // began, not five seconds after the first was given up.
  std::vector<std::string> names{"/first"};
  for (int i = 0; i < kMaxHelpersPerSet + 20; ++i) names.push_back("/stalled" + std::to_string(i));
  names.emplace_back("/last");
  const std::vector<std::string_view> paths(names.begin(), names.end());
  const std::vector<long> blocks = listing(paths);
  EXPECT_EQ(blocks.front(), 6);
  EXPECT_EQ(std::count(blocks.begin() + 1, blocks.end() - 1, -1), kMaxHelpersPerSet + 20);
  EXPECT_EQ(elapsed(), kListingStallSeconds * kSecond);
}

TEST_F(BoundedStats, ARequestWhoseHelperIsKilledFromOutsideIsAskedAgain) {
  // A kill is not a stall: the request is asked again, at once, and
  // answered; nothing is given up.
  EXPECT_EQ(listing({"/a", "/killed", "/bb"}), (std::vector<long>{2, 7, 3}));
  EXPECT_EQ(kills, 2);
  EXPECT_LT(elapsed(), kListingTimeoutSeconds * kSecond);
  kills = 0;
  const Result<UsageInfo> sizes = getFsSizes("/killed");
  ASSERT_TRUE(sizes);
  EXPECT_EQ(sizes->FullSize, 7u * 4096);
}

TEST_F(BoundedStats, ALargeSetIsSpreadAndEveryAnswerKept) {
  // One helper per processor from the start; a stall among them is given
  // up on time, and every other request keeps its answer.
  std::vector<std::string> names;
  for (std::size_t i = 0; i < 3 * kSpreadFrom; ++i) names.push_back("/m" + std::to_string(i));
  names[5] = "/denied";
  names[2 * kSpreadFrom + 7] = "/stalled";
  const std::vector<std::string_view> paths(names.begin(), names.end());
  const std::vector<long> blocks = listing(paths);
  for (std::size_t i = 0; i < names.size(); ++i) {
    const bool fails = names[i] == "/denied" || names[i] == "/stalled";
    EXPECT_EQ(blocks[i], fails ? -1 : static_cast<long>(names[i].size())) << names[i];
  }
  EXPECT_EQ(elapsed(), kListingTimeoutSeconds * kSecond);
}

TEST_F(BoundedStats, WithoutHelpersTheProcessAsksItself) {
  for (const int error : {EAGAIN, ENOMEM}) {
    clones = 0;
    cloneError = error;
    faults->clone = [](int (*)(void*), void*, int, void*, pid_t*, pid_t*) {
      ++clones;
      errno = cloneError;
      return -1;
    };
    EXPECT_EQ(listing({"/a", "/denied", "/bb"}), (std::vector<long>{2, -1, 3}));
    const Result<UsageInfo> failed = getFsSizes("/denied");
    ASSERT_FALSE(failed);
    EXPECT_EQ(errorText(failed), "permission denied");
    // One try for the listing, one for the usage; none in a build without
    // helpers.
    EXPECT_EQ(clones, kHelperProcesses ? 2 : 0);
  }
}

TEST_F(BoundedStats, HelpersCloseEveryDescriptorFirst) {
  // close_range, or on a kernel without it each descriptor of the usual
  // range: a pipe of the caller's is closed in the helper before its
  // request.
  static int pipeFds[2];
  static std::atomic<int>& openInHelper = sharedWithHelpers<std::atomic<int>>(-1);
  ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
  faults->statfs = [](const char*, struct statfs*) -> long {
    openInHelper = fcntl(pipeFds[0], F_GETFD) != -1 || fcntl(pipeFds[1], F_GETFD) != -1;
    return 0;
  };
  for (const bool withCloseRange : {true, false}) {
    openInHelper = -1;
    if (!withCloseRange) {
      faults->closeRange = [](unsigned, unsigned, int) { return -long{ENOSYS}; };
    }
    ASSERT_TRUE(getFsSizes("/a"));
    EXPECT_EQ(openInHelper, kHelperProcesses ? 0 : 1) << withCloseRange;
  }
  close(pipeFds[0]);
  close(pipeFds[1]);
}

TEST_F(BoundedStats, SlowRequestsRunAtOnce) {
  // Every request takes 50 ms of fake time: one after another, twenty
  // would take a second. Helpers join in waves of as many again once all
  // at work are slow, so the set is answered within a few waves.
  faults->statfs = [](const char*, struct statfs* stats) -> long {
    ++requests;
    fakeSleep(50 * kMillisecond);
    stats->f_frsize = 1;
    return 0;
  };
  const std::vector<std::string_view> paths(20, "/slow");
  const std::vector<long> blocks = listing(paths);
  EXPECT_EQ(std::count(blocks.begin(), blocks.end(), 0), 20);
  EXPECT_EQ(requests, 20);
  EXPECT_LT(elapsed(), 300 * kMillisecond);
}

TEST_F(BoundedStats, AClockThatCannotBeReadIsAnError) {
  faults->clock_gettime = [](clockid_t, struct timespec*) {
    errno = EPERM;
    return -1;
  };
  const Result<UsageInfo> sizes = getFsSizes("/a");
  ASSERT_FALSE(sizes);
  EXPECT_EQ(errorText(sizes), "operation not permitted");
  EXPECT_EQ(requests, 0);
}

TEST_F(BoundedStats, AHelperKilledBeforeItRecordsItsRequestHasItAskedAgain) {
  // Killed from outside between taking a request and dating it (its first
  // clock read): nothing says which request it had in hand but the
  // request's own state, and the request is asked again, never reported
  // timed out.
  faults->clock_gettime = [](clockid_t clock, struct timespec* time) {
    if (fake_clock::currentPid() != fake_clock::world().tool.load() && kills++ == 0) fakeKilledFromOutside();
    return fake_clock::fakeClockRead(clock, time);
  };
  const Result<UsageInfo> sizes = getFsSizes("/a");
  ASSERT_TRUE(sizes) << errorText(sizes);
  EXPECT_EQ(sizes->FullSize, 2u * 4096);
  kills = 0;
  EXPECT_EQ(listing({"/a", "/bb"}), (std::vector<long>{2, 3}));
  EXPECT_EQ(kills, 3);
  EXPECT_LT(elapsed(), kListingTimeoutSeconds * kSecond);
}

// A helper's request that it answers exactly when its time is up, racing
// the tool that gives it up: either may win, but the loser must know it.
// When the helper wins it goes on to the next request, which the tool's
// failed swap must leave to it: nothing is killed, nothing lost. Each round
// holds the tool back a little longer after the limit, so that the rounds
// between them try the tool's look at every point of the helper's answer.
constexpr Nanoseconds kLimit = 20 * kMillisecond;
std::atomic<int>& toolKills = sharedWithHelpers<std::atomic<int>>(0);
std::atomic<int>& toolDelay = sharedWithHelpers<std::atomic<int>>(0);

TEST_F(BoundedStats, AHelperThatAnswersAtItsLimitKeepsItsNextRequest) {
  faults->statfs = [](const char* path, struct statfs* stats) -> long {
    if (std::strcmp(path, "/limit") == 0) {
      // Wakes as soon as the clock reaches the limit, as the tool does.
      fake_clock::HelperSlot* slot = fake_clock::ownSlot();
      const Nanoseconds wakeAt = fakeNow() + kLimit;
      slot->wakeAt.store(wakeAt);
      slot->state.store(fake_clock::HelperState::kSleeping);
      while (fakeNow() < wakeAt) sched_yield();
      slot->state.store(fake_clock::HelperState::kRunning);
    }
    stats->f_frsize = 4096;
    stats->f_blocks = std::strlen(path);
    return 0;
  };
  faults->clock_gettime = [](clockid_t clock, struct timespec* time) {
    const int read = fake_clock::fakeClockRead(clock, time);
    if (fake_clock::currentPid() == fake_clock::world().tool.load() && fakeElapsed() >= kLimit) {
      for (int spin = 0; spin < toolDelay; ++spin) sched_yield();
    }
    return read;
  };
  // No second helper until the limit, so that the first takes the next
  // request should it win.
  faults->clone = [](int (*entry)(void*), void* stackTop, int flags, void* argument, pid_t* parentTid,
                     pid_t* childTid) {
    if (fakeElapsed() > 0 && fakeElapsed() < kLimit) {
      errno = EAGAIN;
      return -1;
    }
    return fake_clock::countedClone(entry, stackTop, flags, argument, parentTid, childTid);
  };
  faults->kill = [](pid_t pid, int signal) {
    if (signal == SIGKILL) ++toolKills;
    return fake_clock::countedKill(pid, signal);
  };
  int helperWon = 0;
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // A fresh clock for the round, keeping this test's entries.
    Syscalls scratch = syscalls;
    useFakeClock(scratch);
    toolKills = 0;
    toolDelay = round % 20;
    const std::vector<long> blocks =
        listing({"/limit", "/next"}, {.perRequest = kLimit, .afterFirstStall = kSecond});
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[1], 5);
    if (blocks[0] == 6) ++helperWon;
    // Killed only when given up.
    EXPECT_EQ(toolKills, blocks[0] == -1 ? 1 : 0);
  }
  std::printf("the helper answered first in %d of 200 rounds\n", helperWon);
}

TEST_F(BoundedStats, AClockThatFailsLaterInTheRunIsTheRunsError) {
  // The first reads work; once the request has stalled, the tool's next
  // read fails: the run ends with that error rather than go on with the
  // time it had.
  static std::atomic<int>& toolReads = sharedWithHelpers<std::atomic<int>>(0);
  toolReads = 0;
  faults->clock_gettime = [](clockid_t clock, struct timespec* time) {
    if (fake_clock::currentPid() == fake_clock::world().tool.load() && toolReads++ > 0) {
      // A pool that goes on without the clock would look forever.
      if (toolReads > 1000) {
        std::fputs("the pool went on with a clock that fails\n", stderr);
        std::abort();
      }
      errno = EINVAL;
      return -1;
    }
    return fake_clock::fakeClockRead(clock, time);
  };
  const Result<UsageInfo> sizes = getFsSizes("/stalled");
  ASSERT_FALSE(sizes);
  EXPECT_EQ(errorText(sizes), "invalid argument");
}

// fs.usage names its helper after what its path waits on, by the path's
// names in the mount table, before the helper touches the path, so that a
// later run knows the stall it may be left in; and that later run knows
// it before asking: it fails at once, and asks nothing.
TEST_F(BoundedStats, UsageNamesItsHelperFirstAndKnowsAStallBeforeAsking) {
  struct Name {
    char text[16];
  };
  static Name& name = sharedWithHelpers<Name>();
  faults->prctl = [](int option, unsigned long argument) -> long {
    if (option != PR_SET_NAME) return realSyscalls().prctl(option, argument);
    std::memcpy(name.text, reinterpret_cast<const char*>(argument), sizeof name.text);
    return 0;
  };
  FakeKernelFiles kernel;
  kernel.files["/proc/self/mountinfo"] =
      "1 0 259:2 / / rw - ext4 /dev/root rw\n2 1 0:61 / /stalled rw - fuse.sshfs host: rw\n";
  kernel.directories["/proc"];
  const FakeKernelFiles::Installed installed(kernel);
  ASSERT_TRUE(getFsSizes("/a"));
  EXPECT_STREQ(name.text, helperName(WaitTarget::path("/a")).text);
  const Result<UsageInfo> first = getFsSizes("/stalled/x");
  EXPECT_EQ(errorText(first), "operation timed out");
  EXPECT_STREQ(name.text, "fshelper@3d");
  EXPECT_EQ(requests, 2);

  // What the first run left, as the kernel shows it.
  kernel.addProcess(4242, FakeProcess("fshelper@3d"));
  setFakeNow(kFakeClockStart);
  const Result<UsageInfo> later = getFsSizes("/stalled/y");
  EXPECT_EQ(errorText(later), "operation timed out");
  EXPECT_EQ(requests, 2);
  EXPECT_EQ(elapsed(), 0);
}

TEST(StatsRequestsPolicy, HelperCounts) {
  EXPECT_EQ(initialHelpers(0, 8), 0);
  EXPECT_EQ(initialHelpers(30, 8), 1);
  EXPECT_EQ(initialHelpers(kSpreadFrom, 2), 2);
  EXPECT_EQ(initialHelpers(5000, 0), 1);
  EXPECT_EQ(initialHelpers(5000, 1000), kMaxLiveHelpers);
}

}  // namespace
}  // namespace fshelper::sys
