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
// A helper is a process that shares the tool's memory (clone with
// CLONE_VM), which costs a fraction of a fork. It runs on a stack of its
// own with a guard page beneath, gets a copy of the descriptor table and
// closes it first (prepareHelper), so that one left behind holds none of
// the caller's pipes, takes SIGKILL as its parent-death signal, and sends no
// signal when it ends. A thread would give none of this: a stuck thread
// keeps the whole process, with its descriptors, alive.
//
// Shared memory is what makes a kill dangerous, so every helper keeps one
// rule: whatever a helper may be writing when it is killed, the tool never
// uses afterwards.
//   - A helper writes only into memory set aside for it (permanentMemory,
//     which is never unmapped or handed out again: a helper given up on may
//     still write into it when its request returns) and into its Activity.
//     It takes nothing from the tool's heap (work that needs memory takes
//     it from an arena of its own, helper_arena.h), builds no static and
//     keeps no cache.
//   - The tool reads what a helper wrote only once the helper has said it
//     is whole (an answer's state, a flag set last), or, from a helper it
//     gave up on, only the Activity, two words each written whole.
//   - A helper shares the C library's per-thread state with the tool,
//     errno among it. A helper that works while the tool goes on (the size
//     requests) makes raw system calls only, which leave errno alone; while
//     a helper that uses the C library runs (bounded file work), the tool
//     itself only waits, with raw calls.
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
// read or write. Null when the system has no memory left.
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
// again.
void waitWhile(const std::atomic<std::uint32_t>& word, std::uint32_t value, Nanoseconds deadline);
void wakeAll(std::atomic<std::uint32_t>& word);

// The first step of a helper's entry: closes every descriptor of its copy
// of the table, arms the parent-death signal and checks that the parent
// still lives. False when the helper must end at once.
bool prepareHelper();
// Whether the code runs in a helper rather than in the tool itself.
bool insideHelper();
// Ends the helper that calls it, and nothing else: no exit handlers run.
[[noreturn]] void endHelper(int status);

// How many processors the tool and its helpers may run on.
int usableProcessors();

// Whether a helper was given up on, and may still be stuck in the kernel.
bool helpersLeftBehind();
// Ends the process with status at once, without exit handlers. A helper
// stuck in the kernel keeps the memory it shares with the tool for as long
// as it is stuck, which may be for good: first every page that such a
// helper does not need is given back, all but its own stack. (It runs no
// more code of its own; should its request come back, it dies at once.)
[[noreturn]] void exitLeavingHelpersBehind(int status);

class Helper {
 public:
  // Enough for a few small frames, as a helper that makes one kind of
  // request needs.
  static constexpr std::size_t kSmallStackBytes = std::size_t{64} * 1024;

  // Starts entry(argument) in a new helper whose stack has stackBytes of
  // room (only the pages it touches cost memory). Null when none can be
  // made: the system refused the process or the memory; nothing runs then.
  [[nodiscard]] static Helper* start(int (*entry)(void*), void* argument,
                                     std::size_t stackBytes = kSmallStackBytes);

  // Waits until the helper has ended or deadline has come, whichever is
  // first; true when it has ended, and then it has been reaped.
  bool awaitEnd(Nanoseconds deadline);
  // The same without waiting.
  bool ended();

  // Kills the helper and never waits for it: one stuck in the kernel ends
  // only when its request does, and the tool does not wait for that.
  void abandon();

 private:
  // Set by the kernel when the helper starts, cleared (with a wake) when it
  // ends.
  std::atomic<std::uint32_t> tid_{0};
  pid_t pid_ = 0;
  bool abandoned_ = false;
  // Every helper of the run, the newest first.
  Helper* previous_ = nullptr;

  friend void exitLeavingHelpersBehind(int status);
};

}  // namespace fshelper::sys
