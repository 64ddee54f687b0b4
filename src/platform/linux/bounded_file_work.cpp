// Bounded file work on Linux: the work runs in one helper process with
// memory of its own, while the tool waits until the limit. The helper
// allocates and uses the C library as any code does; a kill at any instant
// leaves the tool's memory as it was. Its result comes back through
// permanent memory: success, or the error's chain, each level's text and
// kind and where it was made, from which the tool makes an error that reads
// the same, in the failure line and in the failure dump. When the helper
// has not finished in time, the tool kills it and reports where the
// helper's Activity says it was: the step the work noted, and the file call
// it was in. Nothing is run again. Where no helper can be made (a process
// limit, no memory for one), the work does not run at all, not even here:
// it fails before its first step with the system's reason.
//
// One helper for the whole work, not one per call: a round trip to a
// helper with its own memory costs a millisecond or two, and a walk makes
// dozens of calls.
#include "platform/linux/bounded_file_work.h"

#include <sys/prctl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <source_location>
#include <string>
#include <vector>

#include "platform/linux/errno_translation.h"
#include "platform/linux/helper_process.h"
#include "platform/linux/path_stalls.h"
#include "platform/linux/run_deadline.h"
#include "platform/linux/syscalls.h"

namespace fshelper::sys {

namespace {

// The walk of a long path with links goes a few frames deep per link.
// AddressSanitizer's frames are several times larger (only the pages a
// helper touches cost memory).
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kWorkStackBytes = std::size_t{1024} * 1024;
#else
constexpr std::size_t kWorkStackBytes = std::size_t{128} * 1024;
#endif

// Room for an error's chain: far more levels than the work makes (three),
// and text for the longest it makes: a level's text that ends with its
// cause's is kept without it, so the room needed is the outermost text's,
// which holds a path from the command line at most twice (the system takes
// an argument of at most 128 KiB). Only the pages written cost memory.
constexpr std::size_t kMostLevels = 16;
constexpr std::size_t kTextBytes = std::size_t{320} * 1024;

enum class Outcome : std::uint32_t { kNone, kSucceeded, kFailed, kOutOfMemory };

struct Level {
  std::source_location where;
  std::uint32_t kindBegin;
  std::uint32_t kindLength;
  std::uint32_t textBegin;
  std::uint32_t textLength;
  // Whether the level's text goes on with its cause's.
  bool endsWithCause;
};

// What a place of the work waits on, by the step the work notes before it
// goes there.
struct StepTarget {
  std::uint32_t step;
  WaitTarget target;
};

// What the tool and the helper share, in permanent memory. The helper
// writes the levels and the text, then the outcome.
struct Run {
  Run(const std::function<Result<void>()>& toRun, const std::vector<StepTarget>& stepTargets,
      WaitTarget firstTarget)
      : work(&toRun), targets(&stepTargets), first(firstTarget) {}

  // The tool's, read in the helper's copy of its memory.
  const std::function<Result<void>()>* work;
  // By step; empty where no FUSE mount exists. The helper names itself
  // after the first before the work starts.
  const std::vector<StepTarget>* targets;
  WaitTarget first;
  Activity activity;
  std::atomic<Outcome> outcome{Outcome::kNone};
  std::uint32_t levelCount = 0;
  Level levels[kMostLevels];
  std::uint32_t textLength = 0;
  char text[kTextBytes];
};

// The run in progress, or null; the tool's, and in a helper's copy the
// helper's.
Run* runningRun = nullptr;

// In a helper: what its name says it waits on.
WaitTarget helperNamedAfter;

// A helper is named after what its next calls may wait on before it makes
// them, so that should one never come back, a later run knows the stall
// by the helper it left (known_stalls.h).
void nameHelperAfter(WaitTarget target) {
  if (target == helperNamedAfter) return;
  helperNamedAfter = target;
  syscalls.prctl(PR_SET_NAME, reinterpret_cast<unsigned long>(helperName(target).text));
}

// An error made in the helper, made again in the tool: its text, its kind
// and where it was first made, and its cause.
class RebuiltError final : public Error {
 public:
  RebuiltError(std::string kind, std::string text, ErrorRef cause, std::source_location where)
      : Error(where), kind_(std::move(kind)), text_(std::move(text)), cause_(std::move(cause)) {}

  std::string_view text() const override { return text_; }
  std::string_view kind() const override { return kind_; }
  const Error* cause() const override { return cause_.get(); }

 private:
  std::string kind_;
  std::string text_;
  ErrorRef cause_;
};

// Copies bytes into the run's text; where there is no more room, as much
// as there is.
std::uint32_t keep(Run& run, std::string_view bytes, std::uint32_t& length) {
  const std::uint32_t begin = run.textLength;
  length = static_cast<std::uint32_t>(std::min(bytes.size(), kTextBytes - begin));
  std::memcpy(run.text + begin, bytes.data(), length);
  run.textLength += length;
  return begin;
}

void writeError(Run& run, const Error& error) {
  for (const Error* level = &error; level != nullptr && run.levelCount < kMostLevels;
       level = level->cause()) {
    Level& kept = run.levels[run.levelCount++];
    kept.where = level->where();
    kept.kindBegin = keep(run, level->kind(), kept.kindLength);
    kept.textBegin = keep(run, level->text(), kept.textLength);
  }
}

ErrorRef readError(const Run& run) {
  ErrorRef error;
  for (std::uint32_t i = run.levelCount; i-- > 0;) {
    const Level& level = run.levels[i];
    error = std::make_shared<RebuiltError>(std::string(run.text + level.kindBegin, level.kindLength),
                                           std::string(run.text + level.textBegin, level.textLength),
                                           std::move(error), level.where);
  }
  return error;
}

// In the helper, when an allocation fails: the tool ends the run as its
// own allocation would.
void helperOutOfMemory() {
  runningRun->outcome.store(Outcome::kOutOfMemory, std::memory_order_release);
  endHelper(0);
}

int runWork(void* argument) {
  Run& run = *static_cast<Run*>(argument);
  if (!prepareHelper()) return 0;
  nameHelperAfter(run.first);
  std::set_new_handler(helperOutOfMemory);
  const Result<void> result = (*run.work)();
  if (!result) writeError(run, *result.error());
  run.outcome.store(result ? Outcome::kSucceeded : Outcome::kFailed, std::memory_order_release);
  return 0;
}

WorkStall stallOf(const Activity& activity, int error) {
  return WorkStall{.step = activity.step.load(std::memory_order_acquire),
                   .call = static_cast<FileCall>(activity.detail.load(std::memory_order_acquire)),
                   .cause = sysErrorFromErrno(error)};
}

// Ends the run for lack of memory, as an allocation of the tool's own
// would: the helper had no more.
Result<void> ranOutOfMemory() {
  if (const std::new_handler handler = std::get_new_handler()) handler();
  return fail(sysErrorFromErrno(ENOMEM));
}

}  // namespace

void noteWorkStep(std::uint32_t step) {
  // Set only in a helper's copy of the tool's memory.
  if (runningRun == nullptr) return;
  runningRun->activity.step.store(step, std::memory_order_release);
  const std::vector<StepTarget>& targets = *runningRun->targets;
  const auto place = std::ranges::lower_bound(targets, step, {}, &StepTarget::step);
  if (place != targets.end() && place->step == step) nameHelperAfter(place->target);
}

void noteFileCall(FileCall call) {
  if (runningRun != nullptr) {
    runningRun->activity.detail.store(static_cast<std::uint32_t>(call), std::memory_order_release);
  }
}

Result<void> boundedFileWork(std::chrono::milliseconds limit, const std::function<Result<void>()>& work,
                             const std::function<ErrorRef(const WorkStall&)>& describeStall,
                             std::span<const WorkPlace> places) {
  const Result<Nanoseconds> deadline = runDeadline(std::chrono::nanoseconds(limit).count());
  if (!deadline) return fail(deadline.error());
  std::vector<StepTarget> targets;
  WaitTarget first;
  if (!places.empty()) {
    std::vector<std::string_view> paths(places.size());
    std::ranges::transform(places, paths.begin(), &WorkPlace::path);
    const PathStalls known = stallsOnPaths(paths);
    if (known.stall.state == KnownStall::State::kStalled) {
      // Run, the work would only stall there again and leave one more
      // helper stuck.
      const WorkPlace& place = places[known.stall.first];
      return fail(describeStall(
          WorkStall{.step = place.step, .call = place.call, .cause = sysErrorFromErrno(ETIMEDOUT)}));
    }
    for (std::size_t i = 0; i < known.targets.size(); ++i) {
      targets.push_back({.step = places[i].step, .target = known.targets[i]});
    }
    std::ranges::sort(targets, {}, &StepTarget::step);
    if (!known.targets.empty()) first = known.targets.front();
  }
  // Without a helper the work is not run: any of its calls might wait for
  // good. It fails before its first step, with the system's reason.
  void* memory = permanentMemory(sizeof(Run));
  if (memory == nullptr) return fail(describeStall(WorkStall{.cause = sysErrorFromErrno(ENOMEM)}));
  Run& run = *new (memory) Run(work, targets, first);
  runningRun = &run;
  Helper* helper = Helper::start(runWork, &run, kWorkStackBytes, HelperKind::kOwnMemory);
  runningRun = nullptr;
  if (helper == nullptr) {
    const int refused = Helper::refusalError() != 0 ? Helper::refusalError() : ENOMEM;
    return fail(describeStall(WorkStall{.cause = sysErrorFromErrno(refused)}));
  }
  if (!helper->awaitEnd(*deadline)) {
    // Its memory is its own: the tool reads the Activity at once. (A
    // helper still running its own code may note one more step before the
    // kill takes; either names where it was.)
    helper->abandon();
    return fail(describeStall(stallOf(run.activity, ETIMEDOUT)));
  }
  switch (run.outcome.load(std::memory_order_acquire)) {
    case Outcome::kSucceeded:
      return {};
    case Outcome::kFailed:
      return fail(readError(run));
    case Outcome::kOutOfMemory:
      return ranOutOfMemory();
    case Outcome::kNone:
      break;
  }
  return fail(describeStall(stallOf(run.activity, EINTR)));
}

}  // namespace fshelper::sys
