// Helpers of ours that earlier runs gave up on, as the process table
// shows them: the processes that only such a helper can be (known_stalls.h
// says why each sign is needed).
//
// The table is read one descriptor at a time (kernel_files.h), each
// process's files only as far as the one before has not ruled it out: the
// name first, which costs the kernel least, so that most processes end
// there. A process that is gone, or whose files the kernel will not show
// us (another user's, under hidepid), is not ours; one that cannot be read
// for want of descriptors or memory makes the whole answer unknown.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/linux/known_stalls.h"

namespace fshelper::sys {

// For each of names, whether a helper of ours that was given up on still
// waits in the kernel under it: running this very executable under our
// real and effective user ids, with SIGKILL pending, in state D. None when
// the process table cannot be read.
std::optional<std::vector<bool>> helpersLeftWaiting(std::span<const HelperName> names);

// What a process's /proc/PID/stat says: its name and its state letter.
struct ProcessNameAndState {
  std::string_view name;
  char state;
};
std::optional<ProcessNameAndState> parseProcessStat(std::string_view stat);

// Whether a process's /proc/PID/status shows the given real and effective
// user ids and SIGKILL pending (for the process or its thread).
bool killedProcessOfUser(std::string_view status, std::uint32_t realUser, std::uint32_t effectiveUser);

}  // namespace fshelper::sys
