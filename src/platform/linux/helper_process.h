// Helper processes: the one way the tool bounds work that may never come
// back.
//
// A request to a file system whose server stopped answering (a dead NFS,
// CIFS or FUSE server) can block in the kernel for good, where not even
// SIGKILL reaches it. Made in the tool's own process, such a request would
// hold the run and everyone who waits for it: the caller's waitpid and its
// read of standard output. Made in a helper, it holds only the helper: the
// tool waits with a deadline, and when the deadline has passed it kills the
// helper, leaves it, and goes on. The helper ends once its request does.
//
// The primitive is three steps: start a helper, wait for its end until a
// deadline, give it up. Two kinds of process stand behind it:
//   - One that shares the tool's memory (clone with CLONE_VM), which costs a
//     fraction of a fork. Its code may not take a C library lock nor use the
//     heap, errno or anything the tool goes on changing: a kill at any
//     instant must leave the tool's memory whole. It makes raw system calls
//     only and writes only permanent memory and its Activity.
//   - One with memory of its own (a fork without its exit signal), for work
//     that allocates and uses the C library (bounded file work), and
//     wherever the system refuses the first kind: qemu-user and seccomp
//     filters refuse CLONE_VM without CLONE_THREAD, and valgrind aborts on
//     it, so the build for valgrind makes only this kind.
// Either kind reaches permanent memory (mapped shared), so code that
// writes only there runs the same in both. When the system makes no process
// at all (a process limit, a filter that refuses clone), or no memory for
// one, start gives null and says why (lastRefusal, refusalError): the
// caller then makes no request that a server may hold, and fails it with
// that reason instead.
//
// Every helper closes its copy of the descriptor table first, so that one
// left behind holds none of the caller's pipes; takes SIGKILL as its
// parent-death signal; and sends no signal when it ends. A thread would
// give none of this: a stuck thread keeps the whole process, with its
// descriptors, alive.
//
// No wait is without a bound: the tool reaps a helper without blocking (one
// whose exit is itself stuck, say closing a file on a dead FUSE mount, stays
// until a later look, its process id reserved meanwhile), and every futex
// wait rechecks the clock against its deadline, also when the futex fails.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "errors/error.h"

namespace fshelper::sys {

// Nanoseconds on the monotonic clock.
using Nanoseconds = std::int64_t;
inline constexpr Nanoseconds kMillisecond = 1'000'000;
inline constexpr Nanoseconds kSecond = 1'000'000'000;
inline constexpr Nanoseconds kNever = INT64_MAX;

// The monotonic clock; the system's error should it refuse to tell.
[[nodiscard]] Result<Nanoseconds> monotonicNow();

// The system's page size.
std::size_t pageSize();

// Zeroed memory that stays mapped until the process ends, for what helpers
// read or write; mapped shared, so that helpers of both kinds reach it. It
// is never unmapped or handed out again: a helper given up on may still
// write into it when its request returns. Null when the system has no
// memory left.
void* permanentMemory(std::size_t bytes);

// What a helper is doing: two words that it sets before each step, and
// that the tool reads when it gives the helper up or finds it gone. What
// they mean is the caller's.
struct Activity {
  std::atomic<std::uint32_t> step{0};
  std::atomic<std::uint32_t> detail{0};
};

// Sleeps while word holds value, until another process changes it and
// wakes it (wakeAll), or until the monotonic clock reaches deadline (kNever:
// no deadline). Raw: errno is left alone. May return early; callers look
// again. Where the system refuses the futex, sleeps a moment instead (never
// past deadline), so that a caller that looks again does not spin.
void waitWhile(const std::atomic<std::uint32_t>& word, std::uint32_t value, Nanoseconds deadline);
void wakeAll(std::atomic<std::uint32_t>& word);

// The first step of a helper's entry: closes every descriptor of its copy
// of the table (but standard error in a sanitizer build, whose reports must
// reach it), arms the parent-death signal and checks that the parent still
// lives. False when the helper must end at once.
bool prepareHelper();
// Whether the code runs in a helper rather than in the tool itself.
bool insideHelper();
// Ends the helper that calls it, and nothing else: no exit handlers run.
[[noreturn]] void endHelper(int status);

// How many processors the tool and its helpers may run on.
int usableProcessors();

// What the tool does before its exit handlers run: a helper not given up on
// that still runs code of its own (one sharing the tool's memory reads the
// tool's data as it goes) gets a moment to end, and is killed after it, so
// that no helper runs code of its own once the handlers have begun. One
// given up on was killed then: should it be stuck in the kernel, it keeps
// the memory it shares with the tool until its request returns, and runs
// no code of its own again.
void endHelpers();

// Which process a helper may be.
enum class HelperKind : std::uint8_t {
  // One sharing the tool's memory where the system allows it, else one
  // with its own: the entry must keep the rule of the first kind.
  kAny,
  // One with memory of its own, whatever the system allows.
  kOwnMemory,
};

// Why the last start gave null.
enum class HelperRefusal : std::uint8_t {
  kNone,
  // No memory for the helper's stack or record, or its guard page refused.
  kNoMemory,
  // No process of any kind: a process limit (RLIMIT_NPROC, a cgroup's
  // pids.max), or a filter that refuses clone.
  kNoProcess,
};

class Helper {
 public:
  // Enough for a few small frames, as a helper that makes one kind of
  // request needs.
  static constexpr std::size_t kSmallStackBytes = std::size_t{64} * 1024;

  // Starts entry(argument) in a new helper whose stack has stackBytes of
  // room (only the pages it touches cost memory). Null when none can be
  // made (lastRefusal says why); nothing runs then.
  [[nodiscard]] static Helper* start(int (*entry)(void*), void* argument,
                                     std::size_t stackBytes = kSmallStackBytes,
                                     HelperKind kind = HelperKind::kAny);
  static HelperRefusal lastRefusal();
  // The system's error number of the last refusal: that of the clone, the
  // mapping or the guard page's protection that failed; 0 after a start.
  static int refusalError();

  // Waits until the helper has ended or deadline has come, whichever is
  // first; true when it has ended. Ended means that it runs no more code:
  // it returned from its entry or was killed. Its process may take a while
  // longer to go (it is reaped later, never waited for).
  bool awaitEnd(Nanoseconds deadline);
  // The same without waiting.
  bool ended();

  // Kills the helper and never waits for it: one stuck in the kernel ends
  // only when its request does, and the tool does not wait for that.
  void abandon();

  // Whether the helper shares the tool's memory.
  bool sharesMemory() const { return sharesMemory_; }

 private:
  // Reaps the helper's process if it has gone, without waiting; true once
  // it is reaped.
  bool reap();

  // Not 0 while the helper runs: set by the tool before the start, cleared
  // (with a wake) by the kernel when a helper sharing the tool's memory
  // ends, by the helper itself when one with its own memory returns, and by
  // the tool when it reaps a helper that was killed.
  std::atomic<std::uint32_t> running_{0};
  // 0 once reaped.
  pid_t pid_ = 0;
  bool sharesMemory_ = false;
  bool abandoned_ = false;
  int (*entry_)(void*) = nullptr;
  void* argument_ = nullptr;
  // Every helper of the run, the newest first.
  Helper* previous_ = nullptr;

  static int runOwnMemory(void* helper);
  friend void endHelpers();
};

}  // namespace fshelper::sys
