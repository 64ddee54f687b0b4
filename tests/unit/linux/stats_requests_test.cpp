// The bounded statistics requests: stalled requests given up on time, the
// answers of the others untouched, every request unanswered at the run's
// deadline given up, several helpers when requests are slow, a request
// asked again when its helper is killed from outside, and, where no helper
// can be made, only the requests that no server can hold made by the tool
// itself, the others failed with the reason the helper was refused.
//
// A stalled request is a fake that never returns; the helper that makes it
// is killed. The clock is a fake too (fake_clock.h).
#include "platform/linux/stats_requests.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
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
#include "platform/linux/run_deadline.h"
#include "scratch_dir.h"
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
// How many helpers the fake clone below lets start.
int helpersAllowed = 0;

// A process limit that lets helpersAllowed helpers start, on the fake clock.
int limitedClone(int (*entry)(void*), void* stackTop, int flags, void* argument, pid_t* parentTid,
                 pid_t* childTid) {
  if (clones >= helpersAllowed) {
    errno = EAGAIN;
    return -1;
  }
  ++clones;
  return fake_clock::countedClone(entry, stackTop, flags, argument, parentTid, childTid);
}

// A process limit that lets helpersAllowed helpers live at once: one that
// has ended leaves its place to the next.
int liveLimitedClone(int (*entry)(void*), void* stackTop, int flags, void* argument, pid_t* parentTid,
                     pid_t* childTid) {
  fake_clock::World& w = fake_clock::world();
  int live = 0;
  for (std::uint64_t i = w.first.load(); i < w.next.load(); ++i) {
    const pid_t pid = w.slot(i).pid.load();
    if (pid > 0 && !fake_clock::hasEnded(pid)) ++live;
  }
  if (live >= helpersAllowed) {
    errno = EAGAIN;
    return -1;
  }
  ++clones;
  return fake_clock::countedClone(entry, stackTop, flags, argument, parentTid, childTid);
}

// The tool's own requests (statsInTool), on fake descriptors: each walk
// from the root, name by name, and the statistics at its end, whose full
// size in blocks is the length of the path. The paths asked, in order.
constexpr int kFirstWalkFd = 500;
std::vector<std::string> walked(64);
std::vector<std::string> askedInTool;

int walkOpenat(int dirFd, const char* name, int, mode_t) {
  const std::string path =
      dirFd == AT_FDCWD ? std::string() : walked[static_cast<std::size_t>(dirFd - kFirstWalkFd)];
  static std::size_t next = 0;
  const std::size_t slot = next++ % walked.size();
  walked[slot] = std::strcmp(name, "/") == 0 ? "" : path + "/" + name;
  return kFirstWalkFd + static_cast<int>(slot);
}

int walkFstatfs(int fd, struct statfs* stats) {
  // The known-stall checks' own reads of the kernel's files are real.
  if (fd < kFirstWalkFd) return realSyscalls().fstatfs(fd, stats);
  std::string path = walked[static_cast<std::size_t>(fd - kFirstWalkFd)];
  if (path.empty()) path = "/";
  askedInTool.push_back(path);
  stats->f_frsize = 4096;
  stats->f_blocks = path.size();
  return 0;
}

void walkInFakes(ScopedSyscalls& faults) {
  askedInTool.clear();
  faults->openat = walkOpenat;
  faults->fstatfs = walkFstatfs;
  faults->fstatat = [](int fd, const char* name, struct stat* status, int flags) {
    if (fd >= 0 && fd < kFirstWalkFd) return realSyscalls().fstatat(fd, name, status, flags);
    std::memset(status, 0, sizeof *status);
    status->st_mode = S_IFDIR | 0755;
    return 0;
  };
  faults->close = [](int fd) { return fd >= kFirstWalkFd ? 0 : realSyscalls().close(fd); };
}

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

  // A listing's limits: each request 2 s, all of them 5 s from the run's
  // start, less the room for the result.
  static StatsLimits listingLimits() {
    return {.perRequest = kListingTimeoutSeconds * kSecond,
            .deadline = runDeadline(kListingBoundSeconds * kSecond).value()};
  }

  // Sizes of a listing: the full size in blocks, or -1 for an empty answer.
  // The tool may ask the paths that askable marks itself.
  static std::vector<long> listing(const std::vector<std::string_view>& paths,
                                   StatsLimits limits = listingLimits(),
                                   const std::vector<bool>& askable = {}) {
    StatsSet* set = StatsSet::create(paths.size());
    EXPECT_NE(set, nullptr);
    if (set == nullptr) return {};
    for (std::size_t i = 0; i < paths.size(); ++i) {
      (*set)[i].path = paths[i];
      (*set)[i].askableInTool = i < askable.size() && askable[i];
    }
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

TEST_F(BoundedStats, UsageGivesUpFiveSecondsAfterTheRunsStartWithTimedOut) {
  // Five seconds from the start of the run, less the room it keeps for
  // writing its result, however late the request began.
  for (const Nanoseconds begun : {Nanoseconds{0}, 3 * kSecond}) {
    SCOPED_TRACE(begun);
    setFakeNow(kFakeClockStart);
    markRunStart();
    setFakeNow(kFakeClockStart + begun);
    const Result<UsageInfo> sizes = getFsSizes("/stalled");
    ASSERT_FALSE(sizes);
    EXPECT_EQ(errorText(sizes), "operation timed out");
    EXPECT_EQ(elapsed(), kStatsTimeoutSeconds * kSecond - kResultRoom);
  }
  // A later run's request gets a helper of its own and its answer.
  markRunStart();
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

TEST_F(BoundedStats, EveryRequestUnansweredAtTheDeadlineIsGivenUp) {
  // More stalled mounts than helpers may be at work at once, between two
  // healthy ones: the first wave of helpers is given up after 2 s, and the
  // second, which took the rest, at the deadline, whatever their own
  // limits would allow.
  std::vector<std::string> names{"/first"};
  for (int i = 0; i < kMaxLiveHelpers + 20; ++i) names.push_back("/stalled" + std::to_string(i));
  names.emplace_back("/last");
  const std::vector<std::string_view> paths(names.begin(), names.end());
  const Nanoseconds deadline = kFakeClockStart + 3 * kSecond;
  const std::vector<long> blocks = listing(paths, {.perRequest = 2 * kSecond, .deadline = deadline});
  EXPECT_EQ(blocks.front(), 6);
  EXPECT_EQ(blocks.back(), 5);
  EXPECT_EQ(std::count(blocks.begin() + 1, blocks.end() - 1, -1), kMaxLiveHelpers + 20);
  EXPECT_EQ(fakeNow(), deadline);
}

TEST_F(BoundedStats, SlowRequestsThatOneHelperAsksInTurnEndAtTheDeadline) {
  // A process limit that lets one helper start: it asks the slow requests
  // one after another, a second each, and those it has not reached by the
  // run's deadline are given up then.
  helpersAllowed = 1;
  faults->clone = limitedClone;
  faults->statfs = [](const char* path, struct statfs* stats) -> long {
    ++requests;
    fakeSleep(kSecond);
    stats->f_frsize = 4096;
    stats->f_blocks = std::strlen(path);
    return 0;
  };
  const std::vector<std::string_view> paths(7, "/slow");
  EXPECT_EQ(listing(paths), (std::vector<long>{5, 5, 5, 5, -1, -1, -1}));
  EXPECT_EQ(elapsed(), kListingBoundSeconds * kSecond - kResultRoom);
  EXPECT_EQ(requests, 5);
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

// How the fakes below refuse a helper: the clone of one sharing the
// tool's memory, that of one with its own, the guard page of a stack, and
// the private mapping of the stack of one with its own memory.
struct Refusals {
  int sharedClone;
  int ownClone;
  int guardPage;
  int stackMap;
};
Refusals refusals{};

TEST_F(BoundedStats, WithoutHelpersTheToolAsksOnlyWhatNoServerHolds) {
  // No process (a process limit), no memory for one, its guard page
  // refused, no memory for its stack: the listing's requests that no server
  // can hold are asked by the tool, by a walk of its own; every other one
  // is not asked at all, and fs.usage fails at once with the system's
  // reason.
  struct Case {
    const char* what;
    Refusals refusals;
    const char* failure;
  };
  // Where memory is refused, helpers sharing the tool's memory are refused
  // too, so that the helper with its own, whose stack is mapped and guarded
  // afresh each time, is the one refused, in every order of the tests.
  const Case cases[] = {
      {"a process limit", {EAGAIN, EAGAIN, 0, 0}, "resource temporarily unavailable"},
      {"no memory for a process", {ENOMEM, ENOMEM, 0, 0}, "cannot allocate memory"},
      {"a refused guard page", {EINVAL, 0, EACCES, 0}, "permission denied"},
      {"no memory for a stack", {EINVAL, 0, 0, ENOMEM}, "cannot allocate memory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    clones = 0;
    requests = 0;
    refusals = c.refusals;
    walkInFakes(faults);
    faults->clone = [](int (*entry)(void*), void* stackTop, int flags, void* argument, pid_t* parentTid,
                       pid_t* childTid) {
      ++clones;
      const int error = (flags & CLONE_VM) != 0 ? refusals.sharedClone : refusals.ownClone;
      if (error != 0) {
        errno = error;
        return -1;
      }
      return fake_clock::countedClone(entry, stackTop, flags, argument, parentTid, childTid);
    };
    faults->mprotect = [](void* address, size_t length, int protection) {
      if (refusals.guardPage != 0) {
        errno = refusals.guardPage;
        return -1;
      }
      return realSyscalls().mprotect(address, length, protection);
    };
    faults->mmap = [](void* address, size_t length, int protection, int flags, int fd,
                      off_t offset) -> void* {
      if (refusals.stackMap != 0 && (flags & MAP_PRIVATE) != 0) {
        errno = refusals.stackMap;
        return MAP_FAILED;
      }
      return realSyscalls().mmap(address, length, protection, flags, fd, offset);
    };
    EXPECT_EQ(listing({"/a", "/remote", "/bb", "/stalled"}, listingLimits(), {true, false, true, false}),
              (std::vector<long>{2, -1, 3, -1}));
    EXPECT_EQ(askedInTool, (std::vector<std::string>{"/a", "/bb"}));
    const Result<UsageInfo> failed = getFsSizes("/a");
    ASSERT_FALSE(failed);
    EXPECT_EQ(errorText(failed), c.failure);
    EXPECT_EQ(askedInTool.size(), 2u);
    // No request reached the system, and none waited: each ends at once.
    EXPECT_EQ(requests, 0);
    EXPECT_EQ(elapsed(), 0);
  }
}

TEST_F(BoundedStats, AtALimitOfOneHelperEveryRequestTheToolMayAskIsAnswered) {
  // The one helper stalls on the first mount: the mounts that no server
  // holds are asked by the tool at once rather than wait behind it; the
  // others, once the helper is given up and none can replace it, fail
  // without a request. None is asked by the tool that it may not ask.
  helpersAllowed = 1;
  faults->clone = limitedClone;
  walkInFakes(faults);
  EXPECT_EQ(listing({"/stalled", "/a", "/remote", "/bb", "/remote2"}, listingLimits(),
                    {false, true, false, true, false}),
            (std::vector<long>{-1, 2, -1, 3, -1}));
  EXPECT_EQ(askedInTool, (std::vector<std::string>{"/a", "/bb"}));
  EXPECT_EQ(requests, 1);
  // And the moment the helper given up has to end, were its request one
  // that a kill ends.
  EXPECT_EQ(elapsed(), kListingTimeoutSeconds * kSecond + kEndingAfterKill);
}

TEST_F(BoundedStats, AtALimitOfOneHelperAPlaceThatComesFreeIsUsed) {
  // The one helper stalls where a kill ends it (a network file system's
  // request, or one the server has not read): given up, it ends, and the
  // requests after it get a helper of their own in its place rather than
  // fail for want of one.
  helpersAllowed = 1;
  faults->clone = liveLimitedClone;
  EXPECT_EQ(listing({"/stalled", "/remote", "/bb"}), (std::vector<long>{-1, 7, 3}));
  EXPECT_EQ(clones, 2);
  EXPECT_LT(elapsed(), kListingTimeoutSeconds * kSecond + kEndingAfterKill);
}

TEST_F(BoundedStats, AFilterThatKillsEveryHelperStartsNoMoreThanASetsShare) {
  // Every helper is killed as it makes its request: each is replaced and
  // the request asked again, until the set has had all the helpers it may
  // have; then the rest is given up, before the deadline. (The fake refuses
  // more than twice that, so that a pool without the cap ends all the same.)
  helpersAllowed = 2 * kMaxHelpersPerSet;
  faults->clone = limitedClone;
  faults->statfs = [](const char*, struct statfs*) -> long { fakeKilledFromOutside(); };
  EXPECT_EQ(listing({"/a", "/bb", "/ccc"}), (std::vector<long>{-1, -1, -1}));
  EXPECT_EQ(clones, kMaxHelpersPerSet);
  EXPECT_LT(elapsed(), kListingBoundSeconds * kSecond - kResultRoom);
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

TEST_F(BoundedStats, AHundredMountsJustInsideTheirLimitAreAllAnswered) {
  // Each takes 1.8 s of its 2: asked a few dozen at a time, the last would
  // wait past the deadline. As many helpers again join every 10 ms while
  // all are slow, so all are asked within a few waves and answered within
  // one request's time.
  faults->statfs = [](const char*, struct statfs* stats) -> long {
    ++requests;
    fakeSleep(1800 * kMillisecond);
    stats->f_frsize = 1;
    return 0;
  };
  const std::vector<std::string_view> paths(100, "/slow");
  const std::vector<long> blocks = listing(paths);
  EXPECT_EQ(std::count(blocks.begin(), blocks.end(), 0), 100);
  EXPECT_EQ(requests, 100);
  EXPECT_LT(elapsed(), 1900 * kMillisecond);
}

TEST_F(BoundedStats, AHelperThatRunsOutWakesTheTool) {
  // Requests of a millisecond each: the tool learns at once that the last
  // is answered, not at its next look.
  faults->statfs = [](const char* path, struct statfs* stats) -> long {
    fakeSleep(kMillisecond);
    stats->f_frsize = 4096;
    stats->f_blocks = std::strlen(path);
    return 0;
  };
  const Result<UsageInfo> sizes = getFsSizes("/a");
  ASSERT_TRUE(sizes);
  EXPECT_EQ(elapsed(), kMillisecond);
  EXPECT_EQ(listing({"/a", "/bb", "/ccc"}), (std::vector<long>{2, 3, 4}));
  EXPECT_EQ(elapsed(), 4 * kMillisecond);
}

TEST_F(BoundedStats, ALargeSetTakenInRunsStaysInsideItsArray) {
  // 16 runs of 16 requests and half a run: the last run ends at the end of
  // the array. Whatever lies after it in permanent memory (here a block
  // of zeros, which reads as requests waiting) is never taken or written.
  constexpr std::size_t kCount = 16 * kRequestsTakenAtOnce + kRequestsTakenAtOnce / 2;
  constexpr std::size_t kCanaryBytes = 64 * sizeof(StatsRequest);
  StatsSet* set = nullptr;
  const unsigned char* canary = nullptr;
  // Handed out downwards: the set lies just below the block handed out
  // before it, unless a fresh chunk began between them.
  for (int attempt = 0; attempt < 3 && canary == nullptr; ++attempt) {
    auto* block = static_cast<const unsigned char*>(permanentMemory(kCanaryBytes));
    set = StatsSet::create(kCount);
    ASSERT_NE(set, nullptr);
    const auto* end = reinterpret_cast<const unsigned char*>(&(*set)[kCount - 1] + 1);
    if (block >= end && block - end < 64) canary = end;
  }
  ASSERT_NE(canary, nullptr) << "no block of permanent memory next to the set";
  std::vector<std::string> names;
  for (std::size_t i = 0; i < kCount; ++i) names.push_back("/m" + std::to_string(i));
  for (std::size_t i = 0; i < kCount; ++i) (*set)[i].path = names[i];
  ASSERT_TRUE(set->ask(listingLimits()));
  for (std::size_t i = 0; i < kCount; ++i) {
    EXPECT_EQ((*set)[i].answer.state(), StatsState::kAnswered) << names[i];
  }
  EXPECT_EQ(requests, static_cast<int>(kCount));
  EXPECT_EQ(std::count(canary, canary + kCanaryBytes, 0), static_cast<long>(kCanaryBytes));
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
        listing({"/limit", "/next"}, {.perRequest = kLimit, .deadline = fakeNow() + kSecond});
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[1], 5);
    if (blocks[0] == 6) ++helperWon;
    // Killed only when given up.
    EXPECT_EQ(toolKills, blocks[0] == -1 ? 1 : 0);
  }
  std::printf("the helper answered first in %d of 200 rounds\n", helperWon);
}

// The order of that race that the give-up's swap is for, made certain: the
// helper answers at its limit and takes its next request, and the tool
// looks before the helper has recorded that one. The answer stands, and
// the helper is left to ask the next: nothing is killed, nothing lost.
std::atomic<int>& tookNext = sharedWithHelpers<std::atomic<int>>(0);

TEST_F(BoundedStats, AnAnswerAtTheLimitStandsAndItsHelperGoesOn) {
  tookNext = 0;
  toolKills = 0;
  faults->statfs = [](const char* path, struct statfs* stats) -> long {
    if (std::strcmp(path, "/limit") == 0) fakeSleep(kLimit);
    stats->f_frsize = 4096;
    stats->f_blocks = std::strlen(path);
    return 0;
  };
  faults->clock_gettime = [](clockid_t clock, struct timespec* time) {
    const bool tool = fake_clock::currentPid() == fake_clock::world().tool.load();
    if (!tool && fakeElapsed() >= kLimit && tookNext == 0) {
      // The helper dates its next request: it has answered the first. It
      // goes on once the tool has looked and waits again, which lets the
      // fake clock move.
      tookNext = 1;
      fakeSleep(kMillisecond);
    }
    // The tool's look at the limit comes after that.
    for (long spin = 0; tool && fakeElapsed() >= kLimit && tookNext == 0 && spin < 1'000'000; ++spin) {
      sched_yield();
    }
    return fake_clock::fakeClockRead(clock, time);
  };
  // No second helper, which would take the next request.
  helpersAllowed = 1;
  faults->clone = limitedClone;
  faults->kill = [](pid_t pid, int signal) {
    if (signal == SIGKILL) ++toolKills;
    return fake_clock::countedKill(pid, signal);
  };
  EXPECT_EQ(listing({"/limit", "/next"}, {.perRequest = kLimit, .deadline = fakeNow() + kSecond}),
            (std::vector<long>{6, 5}));
  EXPECT_EQ(tookNext, 1);
  EXPECT_EQ(toolKills, 0);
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

namespace fshelper::sys {
namespace {

TEST(StatsInTool, TheToolsOwnRequestFollowsNoLink) {
  // The answer of statfs where the names lead straight to a directory; a
  // symbolic link anywhere on the way, and a name that is not a plain
  // one, fail the request.
  const test::ScratchDir scratch;
  ASSERT_FALSE(scratch.path().empty());
  char* real = realpath(scratch.path().c_str(), nullptr);
  ASSERT_NE(real, nullptr);
  const std::string base = real;
  std::free(real);
  ASSERT_EQ(mkdir((base + "/d").c_str(), 0755), 0);
  ASSERT_EQ(symlink("d", (base + "/link").c_str()), 0);
  struct statfs expected {};
  ASSERT_EQ(statfs(base.c_str(), &expected), 0);
  for (const std::string& path : {std::string("/"), base + "/d"}) {
    struct statfs stats {};
    ASSERT_EQ(statsInTool(path, stats), 0) << path;
    struct statfs direct {};
    ASSERT_EQ(statfs(path.c_str(), &direct), 0);
    EXPECT_EQ(stats.f_type, direct.f_type) << path;
    EXPECT_EQ(stats.f_blocks, direct.f_blocks) << path;
  }
  struct Case {
    std::string path;
    int error;
  };
  const Case cases[] = {{base + "/link", ELOOP},          {base + "/link/x", ELOOP},
                        {base + "/d/../d", EINVAL},       {base + "//d", EINVAL},
                        {base + "/missing", ENOENT},      {"relative", EINVAL},
                        {std::string("/x\0y", 4), EINVAL}};
  for (const Case& c : cases) {
    struct statfs stats {};
    EXPECT_EQ(statsInTool(c.path, stats), c.error) << c.path;
  }
}

}  // namespace
}  // namespace fshelper::sys
