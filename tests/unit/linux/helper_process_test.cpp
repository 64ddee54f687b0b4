// Helper processes: both kinds run their entry and are known to end; the
// one sharing the tool's memory falls back to one with its own where the
// system refuses it, and no helper is made where no process can be; no wait
// on a helper lasts beyond its deadline, not when its exit is stuck nor when
// the futex is refused; a helper holds none of the caller's descriptors
// and goes when the tool does; helpers that end are reaped. A helper that
// runs out of stack dies at the guard page at the foot of its stack,
// without writing over what lies below it, whatever the system's page size.
#include "platform/linux/helper_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/linux/raw_syscall.h"
#include "unit/linux/fault_injection.h"
#include "unit/linux/helper_build.h"

namespace fshelper::sys {
namespace {

std::atomic<bool> go{false};
// Far beyond any helper's stack; never reached.
std::atomic<int> deepest{1 << 30};

// Uses a kibibyte of stack a level, until the stack ends.
[[gnu::noinline]] int descend(int depth) {
  volatile char frame[1024];
  std::memset(const_cast<char*>(frame), depth & 0xFF, sizeof frame);
  if (depth >= deepest.load()) return 0;
  return descend(depth + 1) + frame[depth % sizeof frame];
}

int runOutOfStack(void*) {
  while (!go.load()) {
  }
  return descend(0);
}

// Runs a helper out of stack; what is handed out next, just below its
// stack, must stay as it was.
void expectGuardPageHolds() {
  go = false;
  Helper* helper = Helper::start(runOutOfStack, nullptr);
  ASSERT_NE(helper, nullptr);
  constexpr std::size_t kBelowBytes = 64 * 1024;
  auto* below = static_cast<unsigned char*>(permanentMemory(kBelowBytes));
  ASSERT_NE(below, nullptr);
  std::memset(below, 0xA5, kBelowBytes);
  go = true;
  EXPECT_TRUE(helper->awaitEnd(monotonicNow().value() + 10 * kSecond));
  std::size_t intact = 0;
  while (intact < kBelowBytes && below[intact] == 0xA5) ++intact;
  EXPECT_EQ(intact, kBelowBytes);
}

TEST(Helper, RunningOutOfStackEndsTheHelperAtItsGuardPage) {
  if (!kSharedMemoryHelpers)
    GTEST_SKIP() << "this build makes only helpers with memory of their own (for valgrind)";
  expectGuardPageHolds();
}

// A kernel with larger pages, as arm64 kernels have (16 KiB on Apple
// silicon, 64 KiB on several server distributions): mappings come on its
// page boundaries, and protection changes only on them.
std::size_t fakePage = 0;

TEST(Helper, TheGuardPageIsOneOfTheSystemsPages) {
  if (!kSharedMemoryHelpers)
    GTEST_SKIP() << "this build makes only helpers with memory of their own (for valgrind)";
  for (const std::size_t page : {std::size_t{16} << 10, std::size_t{64} << 10}) {
    SCOPED_TRACE(page);
    fakePage = page;
    ScopedSyscalls faults;
    faults->pageSize = [] { return fakePage; };
    faults->mmap = [](void*, size_t length, int protection, int flags, int fd, off_t offset) -> void* {
      // Over-allocated, and cut to the larger page.
      void* memory = realSyscalls().mmap(nullptr, length + fakePage, protection, flags, fd, offset);
      if (memory == MAP_FAILED) return memory;
      const auto address = reinterpret_cast<std::uintptr_t>(memory);
      return reinterpret_cast<void*>((address + fakePage - 1) / fakePage * fakePage);
    };
    faults->mprotect = [](void* address, size_t length, int protection) {
      if (reinterpret_cast<std::uintptr_t>(address) % fakePage != 0 || length % fakePage != 0) {
        errno = EINVAL;
        return -1;
      }
      return realSyscalls().mprotect(address, length, protection);
    };
    expectGuardPageHolds();
  }
}

// What a test's helper says, in permanent memory that both kinds reach.
struct Said {
  std::atomic<std::uint32_t> answered{0};
  std::atomic<pid_t> pid{0};
  std::atomic<long> checks[3] = {};
};

Said& freshSaid() { return *new (permanentMemory(sizeof(Said))) Said(); }

int answer(void* said) {
  static_cast<Said*>(said)->answered.store(1);
  return 0;
}

int waitForever(void* said) {
  if (!prepareHelper()) return 0;
  static_cast<Said*>(said)->pid.store(static_cast<pid_t>(rawSyscall(SYS_getpid, 0, 0, 0, 0, 0, 0)));
  for (;;) rawSyscall(SYS_pause, 0, 0, 0, 0, 0, 0);
}

Nanoseconds inTenSeconds() { return monotonicNow().value() + 10 * kSecond; }

struct KindCase {
  const char* name;
  HelperKind kind;
  bool shares;
};
constexpr KindCase kKinds[] = {{"any", HelperKind::kAny, kSharedMemoryHelpers},
                               {"own memory", HelperKind::kOwnMemory, false}};

int refusedError = 0;
bool forkOnlyWithSigchld = false;

TEST(Helper, WhereSharedMemoryIsRefusedAHelperHasItsOwnAndWithoutProcessesNone) {
  struct Case {
    int error;
    // As qemu-user: a process with memory of its own only with SIGCHLD
    // for its end.
    bool onlyWithSigchld;
    bool made;
  };
  // qemu-user and filters say EINVAL, EPERM or ENOSYS to CLONE_VM; a
  // process limit says EAGAIN to every clone.
  const Case cases[] = {{EINVAL, false, true},
                        {EINVAL, true, true},
                        {EPERM, false, true},
                        {ENOSYS, false, true},
                        {EAGAIN, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.error) + (c.onlyWithSigchld ? ", only with SIGCHLD" : ""));
    ScopedSyscalls faults;
    refusedError = c.error;
    forkOnlyWithSigchld = c.onlyWithSigchld;
    faults->clone = [](int (*entry)(void*), void* stackTop, int flags, void* argument, pid_t* parentTid,
                       pid_t* childTid) {
      if ((flags & CLONE_VM) != 0 || refusedError == EAGAIN) {
        errno = refusedError;
        return -1;
      }
      if (forkOnlyWithSigchld && (flags & CSIGNAL) != SIGCHLD) {
        errno = EINVAL;
        return -1;
      }
      return realSyscalls().clone(entry, stackTop, flags, argument, parentTid, childTid);
    };
    Said& said = freshSaid();
    Helper* helper = Helper::start(answer, &said);
    if (!c.made) {
      EXPECT_EQ(helper, nullptr);
      EXPECT_EQ(Helper::lastRefusal(), HelperRefusal::kNoProcess);
      EXPECT_EQ(Helper::refusalError(), c.error);
      continue;
    }
    ASSERT_NE(helper, nullptr);
    EXPECT_FALSE(helper->sharesMemory());
    EXPECT_EQ(Helper::lastRefusal(), HelperRefusal::kNone);
    EXPECT_TRUE(helper->awaitEnd(inTenSeconds()));
    EXPECT_EQ(said.answered.load(), 1u);
  }
}

// The kernel has cleared the word (or the helper has), but the process
// cannot be reaped yet: its exit is stuck, closing a file on a dead mount.
TEST(Helper, AHelperWhoseExitIsStuckEndsWithoutABlockingWait) {
  for (const KindCase& k : kKinds) {
    SCOPED_TRACE(k.name);
    ScopedSyscalls faults;
    faults->waitpid = [](pid_t pid, int* status, int options) {
      if ((options & WNOHANG) == 0) {
        ADD_FAILURE() << "a wait without WNOHANG";
        return realSyscalls().waitpid(pid, status, options);
      }
      return 0;
    };
    Said& said = freshSaid();
    Helper* helper = Helper::start(answer, &said, Helper::kSmallStackBytes, k.kind);
    ASSERT_NE(helper, nullptr);
    EXPECT_EQ(helper->sharesMemory(), k.shares);
    EXPECT_TRUE(helper->awaitEnd(inTenSeconds()));
    EXPECT_TRUE(helper->ended());
    EXPECT_EQ(said.answered.load(), 1u);
  }
}

// A clock that moves only while the waiter sleeps.
Nanoseconds sleptNow = 0;
int futexCalls = 0;
int futexError = 0;

TEST(Helper, ARefusedFutexNeitherSpinsNorOutlastsTheDeadline) {
  for (const int error : {EPERM, ENOSYS}) {
    SCOPED_TRACE(error);
    Said& said = freshSaid();
    Helper* helper = Helper::start(waitForever, &said);
    ASSERT_NE(helper, nullptr);
    {
      ScopedSyscalls faults;
      sleptNow = kSecond;
      futexCalls = 0;
      futexError = error;
      faults->clock_gettime = [](clockid_t, struct timespec* time) {
        time->tv_sec = sleptNow / kSecond;
        time->tv_nsec = sleptNow % kSecond;
        return 0;
      };
      faults->nanosleep = [](const struct timespec* duration) -> long {
        sleptNow += Nanoseconds{duration->tv_sec} * kSecond + duration->tv_nsec;
        return 0;
      };
      faults->futex = [](int*, int, int, const struct timespec*, unsigned) -> long {
        // Far beyond what a wait that sleeps needs: a wait that spins
        // would never end, and this ends it.
        return ++futexCalls > 100000 ? -ETIMEDOUT : -futexError;
      };
      EXPECT_FALSE(helper->awaitEnd(2 * kSecond));
      EXPECT_EQ(sleptNow, 2 * kSecond);
      // A millisecond's sleep a look, or a little less.
      EXPECT_LE(futexCalls, 1100);
    }
    helper->abandon();
  }
}

constexpr int kHighDescriptor = 1500;
int pipeReadEnd = -1;

TEST(Helper, AHelperHoldsNoneOfTheCallersDescriptorsWhenCloseRangeIsRefused) {
  struct rlimit limit {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max <= kHighDescriptor)
    GTEST_SKIP() << "the descriptor limit here is below " << kHighDescriptor;
  const struct rlimit raised = {.rlim_cur = limit.rlim_max, .rlim_max = limit.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  pipeReadEnd = pipeEnds[0];
  ASSERT_EQ(dup2(pipeEnds[1], kHighDescriptor), kHighDescriptor);
  for (const KindCase& k : kKinds) {
    SCOPED_TRACE(k.name);
    ScopedSyscalls faults;
    faults->closeRange = [](unsigned, unsigned, int) -> long { return -ENOSYS; };
    Said& said = freshSaid();
    Helper* helper = Helper::start(
        [](void* argument) {
          auto& s = *static_cast<Said*>(argument);
          prepareHelper();
          int i = 0;
          for (const int fd : {0, kHighDescriptor, pipeReadEnd}) {
            s.checks[i++].store(rawSyscall(SYS_fcntl, fd, F_GETFD, 0, 0, 0, 0));
          }
          return 0;
        },
        &said, Helper::kSmallStackBytes, k.kind);
    ASSERT_NE(helper, nullptr);
    ASSERT_TRUE(helper->awaitEnd(inTenSeconds()));
    for (const auto& check : said.checks) EXPECT_EQ(check.load(), -EBADF);
  }
  EXPECT_GE(fcntl(kHighDescriptor, F_GETFD), 0);
  close(kHighDescriptor);
  close(pipeEnds[0]);
  close(pipeEnds[1]);
  setrlimit(RLIMIT_NOFILE, &limit);
}

// The state letter of process pid ('Z': a zombie), 0 when it is gone.
char stateOf(pid_t pid) {
  std::string line(512, '\0');
  const int fd = open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  const ssize_t length = fd >= 0 ? read(fd, line.data(), line.size()) : -1;
  if (fd >= 0) close(fd);
  if (length <= 0) return 0;
  line.resize(static_cast<std::size_t>(length));
  const std::size_t after = line.rfind(')');
  return after == std::string::npos || after + 2 >= line.size() ? 0 : line[after + 2];
}

// The children of this process that are zombies, or that are not.
int children(bool zombies) {
  int found = 0;
  const std::string self = std::to_string(getpid());
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return -1;
  while (const struct dirent* entry = readdir(proc)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    // Read with read(2): a process of the machine that ends between the
    // listing and the read fails it with ESRCH, which a stream would throw
    // for.
    std::string line(512, '\0');
    const int fd = open((std::string("/proc/") + entry->d_name + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    const ssize_t length = fd >= 0 ? read(fd, line.data(), line.size()) : -1;
    if (fd >= 0) close(fd);
    if (length <= 0) continue;
    line.resize(static_cast<std::size_t>(length));
    // "pid (name) state ppid ...": the name may hold spaces.
    const std::size_t after = line.rfind(')');
    if (after == std::string::npos || after + 4 > line.size()) continue;
    const char state = line[after + 2];
    const std::string ppid = line.substr(after + 4, line.find(' ', after + 4) - (after + 4));
    if ((state == 'Z') == zombies && ppid == self) ++found;
  }
  closedir(proc);
  return found;
}

TEST(Helper, HelpersThatEndAreReaped) {
  const int before = children(true);
  ASSERT_GE(before, 0);
  constexpr int kHelpers = 40;
  for (int i = 0; i < kHelpers; ++i) {
    Said& said = freshSaid();
    Helper* helper = Helper::start(answer, &said, Helper::kSmallStackBytes, kKinds[i % 2].kind);
    ASSERT_NE(helper, nullptr);
    ASSERT_TRUE(helper->awaitEnd(inTenSeconds()));
  }
  // Each has ended, though some may still be on their way out; once all
  // are gone, the next start reaps them.
  // (Seconds for what takes microseconds: ample on a busy machine.)
  for (int look = 0; look < 10000 && children(false) > 0; ++look) usleep(1000);
  Said& said = freshSaid();
  Helper* last = Helper::start(answer, &said);
  ASSERT_NE(last, nullptr);
  ASSERT_TRUE(last->awaitEnd(inTenSeconds()));
  EXPECT_LE(children(true), before + 1);
}

TEST(Helper, AHelperGoesWhenTheToolDoes) {
  for (const KindCase& k : kKinds) {
    SCOPED_TRACE(k.name);
    Said& said = freshSaid();
    const pid_t tool = fork();
    ASSERT_GE(tool, 0);
    if (tool == 0) {
      if (Helper::start(waitForever, &said, Helper::kSmallStackBytes, k.kind) == nullptr) _exit(1);
      for (;;) pause();
    }
    // Seconds for what takes microseconds: ample on a busy machine.
    for (int look = 0; look < 10000 && said.pid.load() == 0; ++look) usleep(1000);
    const pid_t helper = said.pid.load();
    ASSERT_NE(helper, 0);
    kill(tool, SIGKILL);
    waitpid(tool, nullptr, 0);
    // Gone (reaped by whoever adopted it) or dead, within seconds.
    bool gone = false;
    for (int look = 0; look < 10000 && !gone; ++look) {
      const char state = stateOf(helper);
      gone = state == 0 || state == 'Z';
      if (!gone) usleep(1000);
    }
    EXPECT_TRUE(gone) << "the helper outlived the tool";
    if (!gone) kill(helper, SIGKILL);
  }
}

}  // namespace
}  // namespace fshelper::sys
