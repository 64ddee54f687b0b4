// Helper processes for system requests that may never come back.
//
// A request to a file system whose server stopped answering (a dead NFS,
// CIFS or FUSE server) can block in the kernel for good, where not even
// SIGKILL reaches it. Made in the tool's own process, such a request would
// hold the run and everyone who waits for it: the caller's waitpid and its
// read of standard output. Made in a helper, it holds only the helper: the
// tool gives up on it, kills it and goes on, and the helper ends as soon as
// the file system answers or goes away.
//
// A helper shares the tool's memory (clone with CLONE_VM), so it takes its
// work and hands its answers over by plain loads and stores, and it runs on
// a stack of its own that is never reused or unmapped: a helper stuck in
// the kernel still owns it. It gets a copy of the descriptor table, which
// its entry closes first (closeAllDescriptors), so that a helper left
// behind keeps nothing of the caller's open; it takes SIGKILL as its
// parent-death signal and sends no signal when it ends. A thread would give
// none of this: a stuck thread keeps the whole process, with its
// descriptors, alive.
//
// The helper also shares the C library's per-thread state with the tool
// (errno lives there), and its heap. An entry that works while the tool
// goes on (the statistics requests) therefore makes system requests through
// the syscalls table and nothing else: no allocation, no stdio, no locks,
// and it copies what a request leaves in errno out at once. An entry may do
// more while the tool only waits for it (bounded file work), since the tool
// waits with raw calls that leave errno alone; the tool takes the shared
// state back once the helper has ended, or can no longer run its own code.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace fshelper::sys {

// Nanoseconds on the monotonic clock.
using Nanoseconds = std::int64_t;
inline constexpr Nanoseconds kMillisecond = 1'000'000;
inline constexpr Nanoseconds kSecond = 1'000'000'000;
inline constexpr Nanoseconds kNever = INT64_MAX;

// The clock for a reader that looks a few times in a run, by system call;
// frequentMonotonicNow, through the vDSO, for one that looks hundreds of
// times (syscalls.h says why).
Nanoseconds monotonicNow();
Nanoseconds frequentMonotonicNow();

// Zeroed memory that stays mapped until the process ends, for what helpers
// read or write: a helper given up on may still touch it long after the
// tool has moved on. Null when the system has no memory left.
void* permanentMemory(std::size_t bytes);

// Whether the code runs in a helper rather than in the tool itself.
bool insideHelper();
// Ends the helper that calls it, and nothing else: no exit handlers run.
[[noreturn]] void endHelper(int status);

// The first step of a helper's entry: closes every descriptor of its copy
// of the table, arms the parent-death signal and checks that the parent
// still lives. False when the helper must end at once.
bool prepareHelper();

// How many processors the tool and its helpers may run on.
int usableProcessors();

class Helper {
 public:
  // Enough for a few small frames, as a helper that makes one kind of
  // request needs.
  static constexpr std::size_t kSmallStackBytes = std::size_t{64} * 1024;

  // Starts entry(argument) in a new helper. Null when none can be made
  // (the system refused the process or the memory); nothing runs then.
  // The stack has stackBytes of room; only the pages the helper touches
  // cost memory.
  [[nodiscard]] static Helper* start(int (*entry)(void*), void* argument,
                                     std::size_t stackBytes = kSmallStackBytes);

  // Waits until the helper has ended or the deadline has come, whichever
  // is first; true when it has ended, and then it has been reaped.
  bool awaitEnd(Nanoseconds deadline);
  bool ended();

  // Kills the helper and never waits for it: one stuck in the kernel ends
  // only when its request does, and the tool does not wait for that.
  void abandon();

 private:
  // Set by the kernel when the helper starts, cleared (with a wake of the
  // futex) when it ends.
  pid_t tid_ = 0;
  pid_t pid_ = 0;
};

}  // namespace fshelper::sys
