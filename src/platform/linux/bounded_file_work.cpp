// Bounded file work on Linux: the work runs in one helper process, its
// file calls recorded; when the helper has not finished in time, the tool
// kills it and runs the work itself over the record, the stalled call and
// all after it failing with ETIMEDOUT (file_call_journal.h).
//
// One helper for the whole work, not one per call: a round trip to a
// helper costs tens of microseconds here, a walk makes dozens of calls, and
// the tool makes none while it waits. The work runs C++ code in the
// helper (allocation included), which is sound because the tool does
// nothing in the meantime but wait with raw calls, and after a kill only
// once the helper can no longer run code of its own.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <new>
#include <optional>

#include "platform/files.h"
#include "platform/linux/file_call_journal.h"
#include "platform/linux/helper_process.h"
#include "platform/linux/syscalls.h"

namespace fshelper::sys {

namespace {

// The walk of a long path with links goes a few frames deep per link.
constexpr std::size_t kWorkStackBytes = std::size_t{128} * 1024;

// The walk's handles that the work closes are left open below half the
// process's descriptor limit (and below kMostLeftOpen, which the journal
// sees to), to be closed all at once when the work is done
// (file_call_journal.h). The half keeps room for the work's own: a walk
// holds two or three at a time.
int leaveOpenBelow() {
  struct rlimit limit {};
  if (syscalls.getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  return static_cast<int>(std::min(limit.rlim_cur / 2, static_cast<rlim_t>(INT_MAX)));
}

// A killed helper that was running its own code ends within a moment; one
// still there after this is inside a system call, and a process with
// SIGKILL pending never returns from one to run code.
constexpr Nanoseconds kEndAfterKill = 100 * kMillisecond;

struct Run {
  Result<void> (*work)(void*);
  void* context;
  FileCallJournal* journal;
  std::atomic<bool> answered;
  std::optional<Result<void>> result;
};

int runWork(void* argument) {
  Run& run = *static_cast<Run*>(argument);
  if (!prepareHelper()) return 0;
  // From here on, and not before: what the helper closes of its copy of
  // the table is none of the work's.
  run.journal->record(leaveOpenBelow());
  run.result.emplace(run.work(run.context));
  // The handles left open, all at once: closed by the exit instead, after
  // the wake of the waiting tool, they would keep the helper running past
  // it, and the tool would wake only to wait again.
  syscalls.closeRange(0, UINT_MAX, 0);
  run.answered.store(true, std::memory_order_release);
  return 0;
}

}  // namespace

Result<void> boundedFileWork(std::chrono::milliseconds limit, Result<void> (*work)(void*), void* context) {
  // Permanent: the helper writes its answer here, and a helper given up on
  // may do so at any time before it dies.
  void* memory = permanentMemory(sizeof(Run));
  if (memory == nullptr) return work(context);
  // The helper records into it; the tool puts the table's entries back once
  // the helper is gone.
  FileCallJournal journal;
  Run& run = *new (memory) Run{
      .work = work, .context = context, .journal = &journal, .answered = false, .result = std::nullopt};
  Helper* helper = Helper::start(runWork, &run, kWorkStackBytes);
  if (helper == nullptr) return work(context);
  const Nanoseconds deadline = monotonicNow() + std::chrono::nanoseconds(limit).count();
  if (helper->awaitEnd(deadline)) {
    journal.stop();
    if (run.answered.load(std::memory_order_acquire) && run.result.has_value()) return std::move(*run.result);
    // The helper ended without an answer: it ran out of memory, or was
    // killed from outside. The work once more, here.
    return work(context);
  }
  helper->abandon();
  helper->awaitEnd(monotonicNow() + kEndAfterKill);
  journal.replay();
  return work(context);
}

}  // namespace fshelper::sys
