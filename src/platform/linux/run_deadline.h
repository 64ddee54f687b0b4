// The one clock of a run's bounds: each counts from the run's start, not
// from the moment some request began, so that a run ends within its bound
// however many requests it makes one after another, however many are slow,
// and however long it waited for a helper it could not have.
#pragma once

#include "errors/error.h"
#include "platform/linux/helper_process.h"

namespace fshelper::sys {

// Left at the end of every bound for what a run does after its last wait:
// giving up what is left (a kill per helper), building its result and
// writing it, which take a few milliseconds for thousands of mounts. The
// result is then written within the bound rather than just after it.
inline constexpr Nanoseconds kResultRoom = 100 * kMillisecond;

// Notes the monotonic time now as the run's start. prepareProcess calls it,
// as early in the run as the process can; a unit test calls it for each run
// it stands for. Where the clock cannot be read, the start is taken at the
// first runDeadline that can read it.
void markRunStart();

// The time by which work bounded to `bound` from the run's start must end:
// the start, plus bound, less kResultRoom. The error of a clock the system
// will not read.
[[nodiscard]] Result<Nanoseconds> runDeadline(Nanoseconds bound);

}  // namespace fshelper::sys
