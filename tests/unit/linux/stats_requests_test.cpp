// The bounded statistics requests: stalled requests given up on time, the
// answers of the others untouched, several helpers when requests are slow,
// and the requests made in the process itself when no helper can be made.
//
// A stalled request is a fake that never returns; the helper that makes it
// is killed. The clock is a fake too (fake_clock.h).
#include "platform/linux/stats_requests.h"

#include <gtest/gtest.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fs/usage.h"
#include "platform/file_systems.h"
#include "platform/process.h"
#include "unit/linux/fake_clock.h"
#include "unit/linux/fault_injection.h"
#include "unit/linux/helper_build.h"

namespace fshelper::sys {
namespace {

std::atomic<int> requests{0};
std::atomic<int> clones{0};
int cloneError = 0;

// "/stalled..." never answers, "/denied" fails, "/late" answers once the
// tool has looked at a round more than kSlowAfter old, and every other path
// is a file system of 4096-byte blocks whose total is the length of its
// path.
int scriptedStatfs(const char* path, struct statfs* stats) {
  ++requests;
  if (std::strncmp(path, "/stalled", 8) == 0) {
    for (;;) pause();
  }
  if (std::strcmp(path, "/late") == 0) {
    // The fake clock moves when the tool's wait for its first look runs
    // out; the look itself follows within microseconds.
    while (fakeElapsed() < kSlowAfter) usleep(1000);
    usleep(100 * 1000);
  }
  if (std::strcmp(path, "/denied") == 0) {
    errno = EACCES;
    return -1;
  }
  stats->f_frsize = 4096;
  stats->f_blocks = std::strlen(path);
  stats->f_bavail = 1;
  return 0;
}

class BoundedStats : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef FSHELPER_NO_HELPER_PROCESSES
    if (!std::string(::testing::UnitTest::GetInstance()->current_test_info()->name())
             .starts_with("Without")) {
      GTEST_SKIP() << "this build makes its requests in-process (for valgrind)";
    }
#endif
    requests = 0;
    clones = 0;
    faults->statfs = scriptedStatfs;
    useFakeClock(syscalls);
  }

  // Sizes of a listing: the full size in blocks, or -1 for an empty answer.
  static std::vector<long> listing(const std::vector<std::string_view>& paths) {
    StatsRequests set(
        {.perRequest = kListingTimeoutSeconds * kSecond, .afterFirstStall = kListingStallSeconds * kSecond});
    for (const std::string_view path : paths) EXPECT_TRUE(set.add(path));
    set.finish();
    const StatsAnswers answers = set.answers();
    EXPECT_EQ(answers.size(), paths.size());
    std::vector<long> blocks;
    for (std::uint32_t i = 0; i < answers.size(); ++i) {
      const StatsAnswer& answer = answers[i];
      blocks.push_back(answer.state == StatsState::kAnswered ? static_cast<long>(answer.totalBlocks) : -1);
    }
    return blocks;
  }

  static Nanoseconds elapsed() { return fakeElapsed(); }

  // A stalled request is given up once it has run its time, never sooner,
  // and at most one look of the tool later: a request taken before helpers
  // stamp their requests is dated by when the tool first saw it.
  static void expectGivenUpAfter(Nanoseconds limit) {
    EXPECT_GE(elapsed(), limit);
    EXPECT_LE(elapsed(), limit + kSlowAfter);
  }

  ScopedSyscalls faults;
};

TEST_F(BoundedStats, UsageGivesUpAfterFiveSecondsWithTimedOut) {
  const Result<UsageInfo> sizes = getFsSizes("/stalled");
  ASSERT_FALSE(sizes);
  EXPECT_EQ(sizes.error()->text(), "operation timed out");
  expectGivenUpAfter(kStatsTimeoutSeconds * kSecond);
  // The next request gets a helper of its own and its answer.
  const Result<UsageInfo> next = getFsSizes("/a");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->FullSize, 2u * 4096);
}

TEST_F(BoundedStats, ListingGivesUpAStalledMountAfterTwoSecondsAndGoesOn) {
  EXPECT_EQ(listing({"/a", "/stalled", "/bb", "/denied", std::string_view("/x\0y", 4), "/ccc"}),
            (std::vector<long>{2, -1, 3, -1, -1, 4}));
  expectGivenUpAfter(kListingTimeoutSeconds * kSecond);
  // The path with a NUL never reached the system.
  EXPECT_EQ(requests, 5);
}

TEST_F(BoundedStats, ARequestTakenOnceTheRoundIsOldIsGivenUpExactlyOnTime) {
  // From the look that finds the round kSlowAfter old, helpers stamp their
  // requests: the one that stalls after "/late" began at that look.
  EXPECT_EQ(listing({"/late", "/stalled", "/a"}), (std::vector<long>{5, -1, 2}));
  EXPECT_EQ(elapsed(), kSlowAfter + kListingTimeoutSeconds * kSecond);
}

TEST_F(BoundedStats, LargeTableAsksAgainWhatCameAfterAStallInItsRun) {
  // Helpers take the requests of a large table a run at a time; those of
  // the stalled one's run after it are asked again once it is given up.
  std::vector<std::string> names;
  for (std::size_t i = 0; i < kSpreadFrom + kRequestsTakenAtOnce; ++i)
    names.push_back("/m" + std::to_string(i));
  names[kRequestsTakenAtOnce + 1] = "/stalled";
  const std::vector<std::string_view> paths(names.begin(), names.end());
  const std::vector<long> blocks = listing(paths);
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(blocks[i], names[i] == "/stalled" ? -1 : static_cast<long>(names[i].size())) << names[i];
  }
  expectGivenUpAfter(kListingTimeoutSeconds * kSecond);
}

TEST_F(BoundedStats, ALargeSetIsAskedWhileItIsStillBeingAdded) {
  // Helpers start once a large set has been handed over, and take what is
  // handed over later: a stall among the later ones is given up on time,
  // and every other request keeps its answer.
  std::vector<std::string> names;
  for (std::size_t i = 0; i < 3 * kSpreadFrom; ++i) names.push_back("/m" + std::to_string(i));
  names[5] = "/denied";
  names[2 * kSpreadFrom + 7] = "/stalled";
  StatsRequests set(
      {.perRequest = kListingTimeoutSeconds * kSecond, .afterFirstStall = kListingStallSeconds * kSecond});
  for (std::size_t i = 0; i < kSpreadFrom; ++i) ASSERT_TRUE(set.add(names[i]));
  set.publish();
  // Every request handed over is asked before the set is complete.
  const auto waitUntil = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (requests < static_cast<int>(kSpreadFrom) && std::chrono::steady_clock::now() < waitUntil)
    usleep(100);
  EXPECT_EQ(requests, static_cast<int>(kSpreadFrom));
  for (std::size_t i = kSpreadFrom; i < names.size(); ++i) {
    ASSERT_TRUE(set.add(names[i]));
    if (i % 100 == 0) set.publish();
  }
  set.finish();
  const StatsAnswers answers = set.answers();
  ASSERT_EQ(answers.size(), names.size());
  for (std::uint32_t i = 0; i < answers.size(); ++i) {
    const StatsAnswer& answer = answers[i];
    if (names[i] == "/denied" || names[i] == "/stalled") {
      EXPECT_EQ(answer.state, names[i] == "/denied" ? StatsState::kFailed : StatsState::kGivenUp);
    } else {
      EXPECT_EQ(answer.state, StatsState::kAnswered) << names[i];
      EXPECT_EQ(answer.totalBlocks, names[i].size()) << names[i];
    }
  }
  expectGivenUpAfter(kListingTimeoutSeconds * kSecond);
}

TEST_F(BoundedStats, ManyStallsEndWithinTheOverallBound) {
  // More stalled mounts than helpers may ever be started, between two
  // healthy ones: the one before keeps its answer.
  std::vector<std::string> names{"/first"};
  for (int i = 0; i < kMaxHelpersPerTable + 20; ++i) names.push_back("/stalled" + std::to_string(i));
  names.emplace_back("/last");
  const std::vector<std::string_view> paths(names.begin(), names.end());
  const std::vector<long> blocks = listing(paths);
  EXPECT_EQ(blocks.front(), 6);
  EXPECT_EQ(std::count(blocks.begin() + 1, blocks.end() - 1, -1), kMaxHelpersPerTable + 20);
  EXPECT_LE(elapsed(), kListingStallSeconds * kSecond + kListingTimeoutSeconds * kSecond + kSlowAfter);
  EXPECT_GE(elapsed(), kListingStallSeconds * kSecond);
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
    EXPECT_EQ(failed.error()->text(), "permission denied");
    // One try for the listing, one for the usage; none in a build without
    // helpers.
    EXPECT_EQ(clones, kHelperProcesses ? 2 : 0);

    // A large set handed over while it is added: one try then, one at the
    // end.
    clones = 0;
    StatsRequests set(
        {.perRequest = kListingTimeoutSeconds * kSecond, .afterFirstStall = kListingStallSeconds * kSecond});
    for (std::size_t i = 0; i < 2 * kSpreadFrom; ++i) {
      ASSERT_TRUE(set.add("/a"));
      if (i % 50 == 49) set.publish();
    }
    set.finish();
    for (std::uint32_t i = 0; i < set.answers().size(); ++i) {
      ASSERT_EQ(set.answers()[i].state, StatsState::kAnswered) << i;
    }
    EXPECT_EQ(clones, kHelperProcesses ? 2 : 0);
  }
}

TEST_F(BoundedStats, HelpersCloseEveryDescriptorFirst) {
  // close_range, or on a kernel without it each descriptor of the usual
  // range, before the first request.
  static std::atomic<int> closed{0};
  static std::atomic<int> closedBeforeRequest{-1};
  closed = 0;
  faults->close = [](int) {
    ++closed;
    return 0;
  };
  faults->statfs = [](const char*, struct statfs*) {
    closedBeforeRequest = closed.load();
    return 0;
  };
  for (const bool withCloseRange : {true, false}) {
    closed = 0;
    if (withCloseRange) {
      faults->closeRange = [](unsigned first, unsigned last, int flags) {
        closed += first == 0 && last == ~0U && flags == 0 ? 1024 : 1;
        return 0;
      };
    } else {
      faults->closeRange = [](unsigned, unsigned, int) {
        errno = ENOSYS;
        return -1;
      };
    }
    ASSERT_TRUE(getFsSizes("/a"));
    EXPECT_EQ(closedBeforeRequest, 1024) << withCloseRange;
  }
}

TEST_F(BoundedStats, SlowRequestsRunAtOnce) {
  // Real time here: every request takes 50 ms.
  faults->clock_gettime = realSyscalls().clock_gettime;
  faults->vdsoClockGettime = realSyscalls().vdsoClockGettime;
  faults->futex = realSyscalls().futex;
  faults->statfs = [](const char*, struct statfs* stats) {
    ++requests;
    usleep(50'000);
    stats->f_frsize = 1;
    return 0;
  };
  const std::vector<std::string_view> paths(20, "/slow");
  const auto start = std::chrono::steady_clock::now();
  const std::vector<long> blocks = listing(paths);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(std::count(blocks.begin(), blocks.end(), 0), 20);
  EXPECT_EQ(requests, 20);
  // One after another they take a second.
  EXPECT_LT(took, std::chrono::milliseconds(600));
}

TEST(StatsRequestsPolicy, HelperCounts) {
  EXPECT_EQ(initialHelpers(0, 8), 0);
  EXPECT_EQ(initialHelpers(30, 8), 1);
  EXPECT_EQ(initialHelpers(kSpreadFrom, 2), 2);
  EXPECT_EQ(initialHelpers(5000, 0), 1);
  EXPECT_EQ(initialHelpers(5000, 1000), kMaxLiveHelpers);
  EXPECT_EQ(helpersWhileAdding(2), 1);
  EXPECT_EQ(helpersWhileAdding(1), 1);
  EXPECT_EQ(helpersWhileAdding(8), 7);
  EXPECT_EQ(helpersWhileAdding(1000), kMaxLiveHelpers);
  struct Case {
    int live;
    bool allSlow;
    bool waiting;
    int started;
    int added;
  };
  const Case cases[] = {
      {0, false, true, 0, 1},    // none at work
      {1, false, true, 1, 0},    // the one at work is quick
      {1, true, true, 1, 1},     // every one slow: as many again
      {8, true, true, 10, 8},    //
      {30, true, true, 40, 2},   // no more than may live
      {4, true, true, 126, 2},   // no more than may be started
      {4, true, false, 4, 0},    // nothing left to ask
      {0, false, true, 128, 0},  //
  };
  for (const Case& c : cases) {
    EXPECT_EQ(helpersToAdd(c.live, c.allSlow, c.waiting, c.started), c.added)
        << c.live << " " << c.allSlow << " " << c.waiting << " " << c.started;
  }
}

}  // namespace
}  // namespace fshelper::sys
