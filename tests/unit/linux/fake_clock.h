// A fake monotonic clock for tests of waits that last seconds: a wait
// that nothing ends within a real moment jumps the clock to its deadline,
// so that seconds of stall cost milliseconds of test. useFakeClock installs
// it in the table.
#pragma once

#include <gtest/gtest.h>
#include <linux/futex.h>
#include <sys/syscall.h>

#include <atomic>
#include <cerrno>
#include <ctime>

#include "platform/linux/helper_process.h"
#include "platform/linux/raw_syscall.h"
#include "platform/linux/syscalls.h"

namespace fshelper::sys {

// Helpers share the test's memory, so they see it too.
inline std::atomic<Nanoseconds> fakeNow{0};

inline int fakeClock(clockid_t, struct timespec* time) {
  const Nanoseconds now = fakeNow.load();
  time->tv_sec = now / kSecond;
  time->tv_nsec = now % kSecond;
  return 0;
}

inline long fakeFutex(int* word, int operation, int value, const struct timespec* timeout, unsigned mask) {
  // Untimed: helpers waiting for more work, and their wake.
  if (operation != FUTEX_WAIT_BITSET) {
    EXPECT_EQ(timeout, nullptr);
    return realSyscalls().futex(word, operation, value, timeout, mask);
  }
  const struct timespec moment { .tv_sec = 0, .tv_nsec = 50 * kMillisecond };
  // Raw, as the real entry: a helper may be using errno meanwhile.
  if (rawSyscall(SYS_futex, reinterpret_cast<long>(word), FUTEX_WAIT, value, reinterpret_cast<long>(&moment),
                 0, 0) != -ETIMEDOUT) {
    return 0;
  }
  if (timeout != nullptr) {
    const Nanoseconds deadline = Nanoseconds{timeout->tv_sec} * kSecond + timeout->tv_nsec;
    Nanoseconds now = fakeNow.load();
    while (now < deadline && !fakeNow.compare_exchange_weak(now, deadline)) {
    }
  }
  return -ETIMEDOUT;
}

inline constexpr Nanoseconds kFakeClockStart = 1000 * kSecond;

// Sets the clock to kFakeClockStart and installs it as the table's clock
// and futex entries.
inline void useFakeClock(Syscalls& table) {
  fakeNow = kFakeClockStart;
  table.clock_gettime = fakeClock;
  table.futex = fakeFutex;
}

// The fake time since useFakeClock.
inline Nanoseconds fakeElapsed() { return fakeNow.load() - kFakeClockStart; }

}  // namespace fshelper::sys
