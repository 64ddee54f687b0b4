// FUSE connections known to have stopped answering, from what the kernel
// shows of helpers that earlier runs left stuck on them, so that a listing
// does not ask them again and leave one more helper stuck at every run.
//
// A FUSE request that the server has read can no longer be taken back: the
// helper that made it stays in the kernel, where not even SIGKILL reaches
// it, until the server answers or goes away. (A network file system's
// requests wait killably, so a kill ends those.) A helper about to make a
// request that may wait on a FUSE connection names itself after that
// connection (helperName). The kernel counts each connection's waiting
// requests (fusectl: /sys/fs/fuse/connections/N/waiting). A connection
// with waiting requests and one of our helpers waiting in the kernel under
// its name is known to be stalled.
//
// Looking costs a small read per FUSE connection in the table, and a walk
// of the process table only when some connection has waiting requests:
// nothing at all on a machine without FUSE mounts. Where fusectl is not
// mounted nothing is known, and every run asks as before.
#pragma once

#include <cstdint>
#include <span>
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

// The name a helper takes for a request that may wait on connection:
// "fshelper@" and the number in hexadecimal, as much of it as the system
// keeps of a name (15 bytes); "fshelper" for 0.
struct HelperName {
  char text[16];
};
HelperName helperName(FuseConnection connection);

}  // namespace fshelper::sys
