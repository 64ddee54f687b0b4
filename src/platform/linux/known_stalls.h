// FUSE connections known to have stopped answering, from what the kernel
// shows of helpers that earlier runs left stuck on them, so that a listing
// does not ask them again and leave one more helper stuck at every run.
//
// A FUSE request that the server has read can no longer be taken back: the
// helper that made it stays in the kernel, where not even SIGKILL reaches
// it, until the server answers or goes away. (A network file system's
// requests wait killably, so a kill ends those.) A helper about to make a
// request that may wait on a FUSE connection names itself after that
// connection (helperName). A connection is known to be stalled when a
// process waits in the kernel under its name that only a helper of ours
// given up on can be:
//   - it runs this very executable (the device and inode of its exe link
//     are those of ours), under our user ids, so that nobody else can
//     pass for one;
//   - it has SIGKILL pending, which only a run that gave it up sends, so
//     that a live helper of a concurrent run on a slow mount (which also
//     waits uninterruptibly when the server does not take interrupts) is
//     not taken for one;
//   - it waits uninterruptibly (state D).
// Where fusectl is mounted, the kernel's count of the connection's waiting
// requests (/sys/fs/fuse/connections/N/waiting) is a second sign: a
// connection with none waiting has no stall, whoever is named after it.
//
// Looking costs nothing on a machine without FUSE mounts; with some, a
// small read per connection, and a walk of the process table unless
// fusectl shows no request waiting anywhere.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/file_systems.h"

namespace fshelper::sys {

// The number of a FUSE connection, as fusectl names it; 0 for none.
using FuseConnection = std::uint32_t;

// For each record, the connection that a request for its mount point may
// wait on: that of the nearest FUSE mount at or above it; 0 where there is
// none. Empty when the table has no FUSE mount.
std::vector<FuseConnection> fuseConnectionsOf(std::span<const MountRecord> records);

// Those of connections that are known to be stalled.
std::vector<FuseConnection> knownStalledConnections(std::span<const FuseConnection> connections);

// The record of the file system that holds an absolute path, by the names
// alone (".", ".." and repeated slashes undone, symbolic links not
// followed): the last mounted of those at the longest mount point the path
// is on or beneath. None for a relative path.
std::optional<std::size_t> mountHolding(std::span<const MountRecord> records, std::string_view absolutePath);

// What a process's /proc/PID/stat says: its name and its state letter.
struct ProcessNameAndState {
  std::string_view name;
  char state;
};
std::optional<ProcessNameAndState> parseProcessStat(std::string_view stat);

// Whether a process's /proc/PID/status shows the given real and effective
// user ids and SIGKILL pending (for the process or its thread).
bool killedProcessOfUser(std::string_view status, std::uint32_t realUser, std::uint32_t effectiveUser);

// The name a helper takes for a request that may wait on connection:
// "fshelper@" and the number in hexadecimal, as much of it as the system
// keeps of a name (15 bytes); "fshelper" for 0.
struct HelperName {
  char text[16];
};
HelperName helperName(FuseConnection connection);

}  // namespace fshelper::sys
