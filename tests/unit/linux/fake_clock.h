// A fake monotonic clock for tests of waits that last seconds, which moves
// only when nothing can happen any more but the passing of time.
//
// The test's fakes say what each helper does: a fake call that never comes
// back says so first (fakeStall), one that takes time sleeps on the fake
// clock (fakeSleep), and one that ends its helper from outside says so
// (fakeKilledFromOutside). The clock jumps only inside the tool's own timed
// wait, and only once no helper is running: each has ended, was killed, is
// stuck for good, or sleeps until a later fake time. It then jumps to the
// nearest of the tool's deadline and the sleepers' wake times. However long
// the machine takes to run a helper's code, that time never turns into fake
// seconds: the tool's wait returns early instead, and it looks again.
//
// A wait ends early only as a real futex wait does: at once when its word
// no longer holds the value it expects, or when it is woken (a wake through
// the table, or the kernel's at a helper's end, which clears the word). A
// word that changes while its waiter sleeps, with no wake, leaves the
// waiter asleep until its deadline, as the kernel would.
//
// Helpers are counted from the table's clone entry, which useFakeClock
// wraps. What they share lives in memory mapped shared, so that helpers of
// either kind, sharing the tool's memory or a copy of it, see the same
// clock.
#pragma once

#include <gtest/gtest.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>

#include "platform/linux/helper_process.h"
#include "platform/linux/raw_syscall.h"
#include "platform/linux/run_deadline.h"
#include "platform/linux/syscalls.h"

namespace fshelper::sys {

namespace fake_clock {

// What one helper is doing, as the clock needs to know it.
enum class HelperState : std::uint32_t {
  kFree,
  // Running code of its own, or in a call that will come back.
  kRunning,
  // Waiting until `wakeAt` on the fake clock.
  kSleeping,
  // In a call that never comes back.
  kStuck,
  // Returned from its entry; running until the kernel has ended it.
  kEnding,
  // Killed, by the tool or from outside.
  kKilled,
};

struct HelperSlot {
  std::atomic<HelperState> state{HelperState::kFree};
  std::atomic<pid_t> pid{0};
  std::atomic<Nanoseconds> wakeAt{0};
  int (*entry)(void*) = nullptr;
  void* argument = nullptr;
};

// Slots are taken in turn and never handed out again within a run of the
// test binary (the index wraps only after this many helpers): a helper of
// an earlier test may still be on its way out, and writes its slot then.
inline constexpr int kSlots = 1 << 16;

struct World {
  std::atomic<Nanoseconds> now{0};
  std::atomic<pid_t> tool{0};
  // Wakes made through the table.
  std::atomic<std::uint64_t> wakes{0};
  // The helpers of the current test are those from `first` to `next`.
  std::atomic<std::uint64_t> first{0};
  std::atomic<std::uint64_t> next{0};
  HelperSlot slots[kSlots];

  HelperSlot& slot(std::uint64_t index) { return slots[index % kSlots]; }
};

// Mapped shared once, before the first helper, and kept.
inline World& world() {
  static World* const shared = [] {
    void* memory = mmap(nullptr, sizeof(World), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) std::abort();
    return new (memory) World();
  }();
  return *shared;
}

inline pid_t currentPid() { return static_cast<pid_t>(rawSyscall(SYS_getpid, 0, 0, 0, 0, 0, 0)); }

inline HelperSlot* slotOf(pid_t pid) {
  World& w = world();
  const std::uint64_t next = w.next.load(std::memory_order_acquire);
  for (std::uint64_t i = w.first.load(std::memory_order_acquire); i < next; ++i) {
    if (w.slot(i).pid.load(std::memory_order_acquire) == pid) return &w.slot(i);
  }
  return nullptr;
}

inline HelperSlot* ownSlot() { return slotOf(currentPid()); }

inline int trampoline(void* argument) {
  auto& slot = *static_cast<HelperSlot*>(argument);
  slot.pid.store(currentPid(), std::memory_order_release);
  const int status = slot.entry(slot.argument);
  slot.state.store(HelperState::kEnding, std::memory_order_release);
  return status;
}

inline int countedClone(int (*entry)(void*), void* stackTop, int flags, void* argument, pid_t* parentTid,
                        pid_t* childTid) {
  World& w = world();
  const std::uint64_t index = w.next.load(std::memory_order_relaxed);
  HelperSlot& slot = w.slot(index);
  slot.entry = entry;
  slot.argument = argument;
  slot.pid.store(0, std::memory_order_relaxed);
  // Running from before it exists: the clock must not jump while it starts.
  slot.state.store(HelperState::kRunning, std::memory_order_release);
  w.next.store(index + 1, std::memory_order_release);
  const int pid = realSyscalls().clone(trampoline, stackTop, flags, &slot, parentTid, childTid);
  if (pid <= 0) {
    slot.state.store(HelperState::kKilled, std::memory_order_release);
    return pid;
  }
  slot.pid.store(pid, std::memory_order_release);
  return pid;
}

inline long countedKill(pid_t pid, int signal) {
  if (signal == SIGKILL) {
    if (HelperSlot* slot = slotOf(pid)) slot->state.store(HelperState::kKilled, std::memory_order_release);
  }
  return realSyscalls().kill(pid, signal);
}

// Whether a helper that returned from its entry has ended: only its parent,
// the tool, may ask.
inline bool hasEnded(pid_t pid) {
  siginfo_t info{};
  if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT | __WALL) != 0) return true;
  return info.si_pid == pid;
}

// Whether some helper may still do something before fake time passes; and
// the earliest fake time a sleeper wakes at.
inline bool anyHelperRunning(Nanoseconds now, Nanoseconds& nextWake) {
  World& w = world();
  const std::uint64_t next = w.next.load(std::memory_order_acquire);
  for (std::uint64_t i = w.first.load(std::memory_order_acquire); i < next; ++i) {
    HelperSlot& slot = w.slot(i);
    switch (slot.state.load(std::memory_order_acquire)) {
      case HelperState::kRunning: {
        // Or gone without returning: a helper may end itself (endHelper).
        const pid_t pid = slot.pid.load(std::memory_order_acquire);
        if (pid == 0 || !hasEnded(pid)) return true;
        break;
      }
      case HelperState::kSleeping: {
        const Nanoseconds wake = slot.wakeAt.load(std::memory_order_acquire);
        if (wake <= now) return true;
        nextWake = std::min(nextWake, wake);
        break;
      }
      case HelperState::kEnding:
      case HelperState::kKilled:
        // Gone soon, however slowly the machine runs it out.
        if (!hasEnded(slot.pid.load(std::memory_order_acquire))) return true;
        break;
      default:
        break;
    }
  }
  return false;
}

// What the clock knows of the helpers, for a test that seems to hang.
inline void dumpHelpers() {
  World& w = world();
  std::fprintf(stderr, "fake clock at %lld: helpers", static_cast<long long>(w.now.load()));
  for (std::uint64_t i = w.first.load(); i < w.next.load(); ++i) {
    std::fprintf(stderr, " %d:%u@%lld", w.slot(i).pid.load(), static_cast<unsigned>(w.slot(i).state.load()),
                 static_cast<long long>(w.slot(i).wakeAt.load()));
  }
  std::fputc('\n', stderr);
}

// How long one look of a waiter lasts in real time: a jump waits at least
// this long, and a sleeper wakes this long after its time at most.
inline constexpr struct timespec kLook { .tv_sec = 0, .tv_nsec = 2 * kMillisecond };

inline long fakeFutex(int* word, int operation, int value, const struct timespec* timeout, unsigned mask) {
  World& w = world();
  if (operation == FUTEX_WAKE) w.wakes.fetch_add(1, std::memory_order_acq_rel);
  if (operation != FUTEX_WAIT_BITSET || timeout == nullptr) {
    return realSyscalls().futex(word, operation, value, timeout, mask);
  }
  const std::uint64_t wakesBefore = w.wakes.load(std::memory_order_acquire);
  const Nanoseconds deadline = Nanoseconds{timeout->tv_sec} * kSecond + timeout->tv_nsec;
  const bool tool = currentPid() == w.tool.load(std::memory_order_acquire);
  HelperSlot* self = tool ? nullptr : ownSlot();
  if (self != nullptr) {
    self->wakeAt.store(deadline, std::memory_order_release);
    self->state.store(HelperState::kSleeping, std::memory_order_release);
  }
  long result = -ETIMEDOUT;
  for (int looks = 0;; ++looks) {
    if (tool && looks == 5000) dumpHelpers();
    Nanoseconds now = w.now.load(std::memory_order_acquire);
    if (now >= deadline) break;
    // Raw, as the real entry: a helper may be using errno meanwhile.
    const long waited = rawSyscall(SYS_futex, reinterpret_cast<long>(word), FUTEX_WAIT, value,
                                   reinterpret_cast<long>(&kLook), 0, 0);
    const bool changedUnwoken =
        waited == -EAGAIN && looks > 0 && w.wakes.load(std::memory_order_acquire) == wakesBefore &&
        reinterpret_cast<std::atomic<int>*>(word)->load(std::memory_order_acquire) != 0;
    if (changedUnwoken) {
      // Changed since the wait began, but nobody woke it: asleep still.
      rawSyscall(SYS_nanosleep, reinterpret_cast<long>(&kLook), 0, 0, 0, 0, 0);
    } else if (waited != -ETIMEDOUT) {
      result = waited;
      break;
    }
    if (!tool) continue;
    Nanoseconds target = deadline;
    if (anyHelperRunning(now, target)) continue;
    while (now < target && !w.now.compare_exchange_weak(now, target, std::memory_order_acq_rel)) {
    }
  }
  if (self != nullptr) self->state.store(HelperState::kRunning, std::memory_order_release);
  return result;
}

inline int fakeClockRead(clockid_t, struct timespec* time) {
  const Nanoseconds now = world().now.load(std::memory_order_acquire);
  time->tv_sec = now / kSecond;
  time->tv_nsec = now % kSecond;
  return 0;
}

}  // namespace fake_clock

inline constexpr Nanoseconds kFakeClockStart = 1000 * kSecond;

// What a fake call that never comes back calls first; it never returns.
// The helper is killed there, or stays until the test ends.
[[noreturn]] inline void fakeStall() {
  if (fake_clock::HelperSlot* slot = fake_clock::ownSlot()) {
    slot->state.store(fake_clock::HelperState::kStuck, std::memory_order_release);
  }
  for (;;) pause();
}

// Marks the calling helper as stuck for good while it goes on running:
// work that loops without end.
inline void fakeNeverEnds() {
  if (fake_clock::HelperSlot* slot = fake_clock::ownSlot()) {
    slot->state.store(fake_clock::HelperState::kStuck, std::memory_order_release);
  }
}

// A fake call that takes time: returns once the fake clock has moved on by
// duration.
inline void fakeSleep(Nanoseconds duration) {
  fake_clock::World& w = fake_clock::world();
  const Nanoseconds wakeAt = w.now.load(std::memory_order_acquire) + duration;
  fake_clock::HelperSlot* slot = fake_clock::ownSlot();
  if (slot != nullptr) {
    slot->wakeAt.store(wakeAt, std::memory_order_release);
    slot->state.store(fake_clock::HelperState::kSleeping, std::memory_order_release);
  }
  while (w.now.load(std::memory_order_acquire) < wakeAt) {
    rawSyscall(SYS_nanosleep, reinterpret_cast<long>(&fake_clock::kLook), 0, 0, 0, 0, 0);
  }
  if (slot != nullptr) slot->state.store(fake_clock::HelperState::kRunning, std::memory_order_release);
}

// Ends the calling helper as a kill from outside would.
[[noreturn]] inline void fakeKilledFromOutside() {
  const pid_t self = fake_clock::currentPid();
  if (fake_clock::HelperSlot* slot = fake_clock::slotOf(self)) {
    slot->state.store(fake_clock::HelperState::kKilled, std::memory_order_release);
  }
  for (;;) rawSyscall(SYS_kill, self, SIGKILL, 0, 0, 0, 0);
}

// Sets the clock to kFakeClockStart, leaves the helpers of earlier tests
// out, installs the clock in the table (its clock, futex, clone and kill
// entries), and begins a run at kFakeClockStart (markRunStart). A test that replaces clone or kill itself
// after this goes without counting.
inline void useFakeClock(Syscalls& table) {
  fake_clock::World& w = fake_clock::world();
  w.first.store(w.next.load());
  w.now.store(kFakeClockStart);
  w.tool.store(fake_clock::currentPid());
  table.clock_gettime = fake_clock::fakeClockRead;
  table.futex = fake_clock::fakeFutex;
  table.clone = fake_clock::countedClone;
  table.kill = fake_clock::countedKill;
  // A run that begins now, on this clock: its bounds count from here.
  const Syscalls saved = syscalls;
  syscalls = table;
  markRunStart();
  syscalls = saved;
}

// The fake time now, and since useFakeClock.
inline Nanoseconds fakeNow() { return fake_clock::world().now.load(); }
inline void setFakeNow(Nanoseconds now) { fake_clock::world().now.store(now); }
inline Nanoseconds fakeElapsed() { return fakeNow() - kFakeClockStart; }

}  // namespace fshelper::sys
