// Bounded file work on Linux: the work runs in one helper process, on an
// arena of its own (helper_arena.h), while the tool waits until the limit.
// When the helper has not finished in time, the tool kills it and reports
// where the helper's Activity says it was: the step the work noted, and the
// file call it was in. Nothing is run again.
//
// One helper for the whole work, not one per call: a round trip to a
// helper costs tens of microseconds here, and a walk makes dozens of calls.
#include "platform/linux/bounded_file_work.h"

#include <cerrno>
#include <new>
#include <optional>

#include "platform/linux/errno_translation.h"
#include "platform/linux/helper_arena.h"
#include "platform/linux/helper_process.h"

namespace fshelper::sys {

namespace {

// The walk of a long path with links goes a few frames deep per link.
constexpr std::size_t kWorkStackBytes = std::size_t{128} * 1024;

// A killed helper that was running its own code ends within a moment; one
// still there after this is inside a system call, and a process with
// SIGKILL pending never returns from one to run code. Only then may the
// tool read the helper's Activity, or make calls that set errno.
constexpr Nanoseconds kEndAfterKill = 100 * kMillisecond;

// What the tool and the helper share, in permanent memory.
struct Run {
  explicit Run(const std::function<Result<void>()>& toRun) : work(&toRun) {}

  const std::function<Result<void>()>* work;
  Activity activity;
  // Written by the helper: the result, then the flag.
  std::optional<Result<void>> result;
  std::atomic<bool> answered{false};
};

// The Activity of the work that runs, or null; the tool's.
Activity* runningActivity = nullptr;

int runWork(void* argument) {
  Run& run = *static_cast<Run*>(argument);
  if (!prepareHelper()) return 0;
  run.result.emplace((*run.work)());
  run.answered.store(true, std::memory_order_release);
  return 0;
}

WorkStall stallOf(const Activity& activity, int error) {
  return WorkStall{.step = activity.step.load(std::memory_order_acquire),
                   .call = static_cast<FileCall>(activity.detail.load(std::memory_order_acquire)),
                   .cause = sysErrorFromErrno(error)};
}

// Ends the run for lack of memory, as an allocation of the tool's own
// would: the helper's arena had no more.
Result<void> ranOutOfMemory() {
  if (const std::new_handler handler = std::get_new_handler()) handler();
  return fail(sysErrorFromErrno(ENOMEM));
}

}  // namespace

void noteWorkStep(std::uint32_t step) {
  if (runningActivity != nullptr) runningActivity->step.store(step, std::memory_order_release);
}

void noteFileCall(FileCall call) {
  if (runningActivity != nullptr) {
    runningActivity->detail.store(static_cast<std::uint32_t>(call), std::memory_order_release);
  }
}

Result<void> boundedFileWork(std::chrono::milliseconds limit, const std::function<Result<void>()>& work,
                             const std::function<ErrorRef(const WorkStall&)>& describeStall) {
  const Result<Nanoseconds> start = monotonicNow();
  if (!start) return fail(start.error());
  const Nanoseconds deadline = *start + std::chrono::nanoseconds(limit).count();
  // In this order, so that the arena's record, the run and the helper's
  // record share a page with the top of its stack (permanent memory is
  // handed out downwards).
  HelperArena* arena = HelperArena::create();
  void* memory = arena != nullptr ? permanentMemory(sizeof(Run)) : nullptr;
  if (memory == nullptr) return work();
  Run& run = *new (memory) Run(work);
  runningActivity = &run.activity;
  arena->use();
  Helper* helper = Helper::start(runWork, &run, kWorkStackBytes);
  if (helper == nullptr) {
    HelperArena::stopUsing();
    runningActivity = nullptr;
    return work();
  }
  const bool ended = helper->awaitEnd(deadline);
  if (!ended) {
    helper->abandon();
    helper->awaitEnd(deadline + kEndAfterKill);
  }
  // From here on the helper runs no more code: the tool's own again.
  HelperArena::stopUsing();
  runningActivity = nullptr;
  if (!ended) return fail(describeStall(stallOf(run.activity, ETIMEDOUT)));
  if (run.answered.load(std::memory_order_acquire) && run.result.has_value()) return std::move(*run.result);
  if (arena->ranOut()) return ranOutOfMemory();
  return fail(describeStall(stallOf(run.activity, EINTR)));
}

}  // namespace fshelper::sys
