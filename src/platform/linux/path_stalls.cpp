/*
 * Works out by name what each path may wait on, then looks for the first one known to be stalled.
 * stallsOnPaths runs its checks in order of cost and returns as soon as one settles the answer;
 * waitTargetsOf does the matching for it from the mount records. Targets and stall flags keep the
 * order of the paths, so one index serves all three.
 */
#include "platform/linux/path_stalls.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <string>

#include "platform/files.h"
#include "platform/linux/fuse_control.h"
#include "platform/linux/mount_table.h"

namespace fshelper::sys {

namespace {

bool refusedBySystem(std::string_view path) {
  return path.find('\0') != std::string_view::npos || path.size() > kLongestPath;
}

}  // namespace

std::vector<WaitTarget> waitTargetsOf(std::span<const MountRecord> records,
                                      std::optional<std::string_view> workingDirectory,
                                      std::span<const std::string_view> paths) {
  const std::vector<FuseConnection> connections = fuseConnectionsOf(records);
  if (connections.empty()) return {};
  std::vector<WaitTarget> targets(paths.size());
  std::string absolute;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const std::string_view path = paths[i];
    // A skipped path keeps its default target, so later paths stay at their own index.
    if (refusedBySystem(path)) continue;
    if (path.starts_with('/')) {
      absolute = path;
    } else if (workingDirectory) {
      absolute.assign(*workingDirectory).append("/").append(path);
    } else {
      continue;
    }
    const std::optional<std::size_t> holding = mountHolding(records, absolute);
    // The index of the holding mount also selects its connection, since connections run parallel
    // to records; 0 means the mount has none.
    const FuseConnection connection = holding ? connections[*holding] : 0;
    targets[i] = connection != 0 ? WaitTarget::connection(connection) : WaitTarget::path(absolute);
  }
  return targets;
}

PathStalls stallsOnPaths(std::span<const std::string_view> paths) {
  // Where the machine has no FUSE mount at all, no path can wait on one,
  // and the mount table need not be read.
  if (!fuseMountsMayExist()) return {};
  const Result<MountTable> table = readMountTable();
  if (!table) return {.targets = {}, .stall = {.state = KnownStall::State::kUnknown}};
  std::optional<std::string_view> workingDirectory;
  char directory[PATH_MAX];
  // Refused paths do not count: they get no target, so the working directory would not matter to
  // them.
  const bool anyRelative = std::ranges::any_of(
      paths, [](std::string_view path) { return !path.starts_with('/') && !refusedBySystem(path); });
  // The kernel's own name for it: no file system is asked. Gone or too
  // long, it leaves relative paths waiting on nothing known.
  if (anyRelative && ::getcwd(directory, sizeof directory) != nullptr) workingDirectory = directory;
  PathStalls found{.targets = waitTargetsOf(table->records(), workingDirectory, paths), .stall = {}};
  if (found.targets.empty()) return found;
  const bool targetsUnknown = anyRelative && !workingDirectory;
  const std::optional<std::vector<bool>> stalled = knownStalls(found.targets);
  if (stalled) {
    // The flags {false, true, true} give first = 1. A stall found here outranks an unknown working
    // directory.
    if (const auto first = std::ranges::find(*stalled, true); first != stalled->end()) {
      found.stall = {.state = KnownStall::State::kStalled,
                     .first = static_cast<std::size_t>(first - stalled->begin())};
      return found;
    }
  }
  // The targets are still returned, so helpers can be named after those that were found.
  if (!stalled || targetsUnknown) found.stall.state = KnownStall::State::kUnknown;
  return found;
}

}  // namespace fshelper::sys
