// FUSE connections known to have stopped answering, from what the kernel
// shows of helpers that earlier runs left stuck on them, so that a run does
// not ask them again and leave one more helper stuck at every run.
//
// A FUSE request that the server has read can no longer be taken back: the
// helper that made it stays in the kernel, where not even SIGKILL reaches
// it, until the server answers or goes away. (A network file system's
// requests wait killably, so a kill ends those.) A helper names itself
// after what its request may wait on (WaitTarget, helperName) before it
// touches the path. A target is known to be stalled when a process waits
// in the kernel under its name that only a helper of ours given up on can
// be:
//   - it runs this very executable (the device and inode of its exe link
//     are those of ours), under our user ids, so that nobody else can
//     pass for one;
//   - it has SIGKILL pending, which only a run that gave it up sends, so
//     that a live helper of a concurrent run on a slow mount (which also
//     waits uninterruptibly when the server does not take interrupts) is
//     not taken for one;
//   - it waits uninterruptibly (state D).
// Where fusectl is mounted, the kernel's count of waiting requests
// (fuse_control.h) is a second sign: a connection with none waiting has no
// stall, whoever is named after it, and where no connection has any,
// nothing is stalled and the process table is not read.
//
// The process table is read one descriptor at a time (stuck_helpers.h).
// Where it cannot be read at all (no descriptor to spare, no /proc), what
// is stalled is unknown, which callers tell apart from "none": they ask as
// usual then, each request bounded.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/file_systems.h"
#include "platform/linux/fuse_control.h"

namespace fshelper::sys {

// For each record, the connection that a request for its mount point may
// wait on: that of the nearest FUSE mount at or above it; 0 where there is
// none. Empty when the table has no FUSE mount.
std::vector<FuseConnection> fuseConnectionsOf(std::span<const MountRecord> records);

// The name of a helper (helperName below), as much as the system keeps.
struct HelperName {
  char text[16];
};

// What a request may wait on, as far as the names of its path tell:
//   - a FUSE connection: that of the nearest FUSE mount at or above the
//     path;
//   - the path itself (a hash of its absolute form), for a path whose names
//     reach no FUSE mount while there are some: it may still reach one
//     through a symbolic link, which only asking would tell;
//   - nothing (no FUSE mount at all, or nothing known).
class WaitTarget {
 public:
  WaitTarget() = default;
  // connection 0 gives nothing.
  static WaitTarget connection(FuseConnection connection);
  static WaitTarget path(std::string_view absolutePath);

  bool none() const { return value_ == 0; }
  // The connection, for a target that is one.
  std::optional<FuseConnection> fuseConnection() const;

  friend bool operator==(const WaitTarget&, const WaitTarget&) = default;
  friend HelperName helperName(WaitTarget target);

 private:
  explicit WaitTarget(std::uint64_t value) : value_(value) {}
  // A connection's number, or kPathTarget and the path's hash.
  std::uint64_t value_ = 0;
};

// The name a helper takes for a request on target: "fshelper@" and the
// connection's number in hexadecimal, or "fshelper#" and six letters of
// the path's hash, as much of it as the system keeps of a name (15 bytes);
// "fshelper" for nothing.
HelperName helperName(WaitTarget target);

// For each target, whether it is known to be stalled; none when the
// process table cannot be read, so that nothing can be known.
std::optional<std::vector<bool>> knownStalls(std::span<const WaitTarget> targets);

// Those of connections that are known to be stalled; none when that cannot
// be known.
std::optional<std::vector<FuseConnection>> knownStalledConnections(
    std::span<const FuseConnection> connections);

// The record of the file system that holds an absolute path, by the names
// alone (".", ".." and repeated slashes undone, symbolic links not
// followed): the last mounted of those at the longest mount point the path
// is on or beneath. None for a relative path.
std::optional<std::size_t> mountHolding(std::span<const MountRecord> records, std::string_view absolutePath);

}  // namespace fshelper::sys
