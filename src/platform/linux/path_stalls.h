// What a run that asks about given paths (fs.usage's, the steps of
// fs.ensureDirWritable's) knows of them before it asks, without asking
// any file system: for each path, what a request on it may wait on
// (WaitTarget, known_stalls.h), which the helper that asks names itself
// after before it touches the path; and whether one of those is known to
// have stopped answering, so that the run fails at once, as that request
// would, instead of leaving one more helper stuck.
//
// Cheap where no FUSE mount exists: where fusectl lists no connection, or
// sysfs no backing device a FUSE mount could have (fuse_control.h),
// nothing more is read. Otherwise the mount table is read, and
// each path is matched to the mount that holds it by its names (a relative
// path from the working directory as the kernel keeps it, which asks no
// file system); the process table is read only where fusectl does not show
// that nothing waits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/file_systems.h"
#include "platform/linux/known_stalls.h"

namespace fshelper::sys {

struct KnownStall {
  enum class State : std::uint8_t {
    // No path is known to wait on a stall.
    kNone,
    // Path `first` is, and no path before it.
    kStalled,
    // Nothing can be known (the process table, the mount table or the
    // working directory cannot be read): the paths are asked as usual,
    // each request bounded.
    kUnknown,
  };
  State state = State::kNone;
  std::size_t first = 0;
};

struct PathStalls {
  // For each path, what a request on it may wait on; empty where no FUSE
  // mount exists (nothing, for every path).
  std::vector<WaitTarget> targets;
  KnownStall stall;
};

// A path that the system would refuse (one holding a NUL byte or longer
// than it takes) waits on nothing and is never known stalled: its request
// fails without being made.
PathStalls stallsOnPaths(std::span<const std::string_view> paths);

// For each path, what a request on it may wait on, by the table's records
// and the names of the path: the FUSE connection of the mount that holds
// it, or, where that mount is on none while the table has FUSE mounts, the
// path itself; a relative path is taken from workingDirectory, and waits on
// nothing known without one. Empty when the table has no FUSE mount.
std::vector<WaitTarget> waitTargetsOf(std::span<const MountRecord> records,
                                      std::optional<std::string_view> workingDirectory,
                                      std::span<const std::string_view> paths);

}  // namespace fshelper::sys
