#include "platform/linux/run_deadline.h"

#include <optional>

namespace fshelper::sys {

namespace {

// The run's start on the monotonic clock, once known.
std::optional<Nanoseconds> runStart;

}  // namespace

void markRunStart() {
  const Result<Nanoseconds> now = monotonicNow();
  runStart = now ? std::optional(*now) : std::nullopt;
}

Result<Nanoseconds> runDeadline(Nanoseconds bound) {
  if (!runStart) {
    const Result<Nanoseconds> now = monotonicNow();
    if (!now) return fail(now.error());
    runStart = *now;
  }
  return *runStart + bound - kResultRoom;
}

}  // namespace fshelper::sys
