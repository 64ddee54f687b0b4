// What the kernel's FUSE control file system tells: fusectl, mounted at
// /sys/fs/fuse/connections (by systemd at boot; rarely in a container).
// It lists every FUSE connection of the kernel, whatever mount namespace
// its mount is in, as a directory named after the connection's number,
// with the count of the requests that wait for its server.
//
// So where it is mounted, an empty listing says that no FUSE mount exists
// at all, which a run learns with one small read instead of reading the
// whole mount table. Where it is not (the directory is then sysfs's empty
// one, or missing), sysfs's list of backing devices tells the same a
// little less sharply: every FUSE mount has one, named after its device
// number ("0:61", or "8:17-fuseblk"), as network file systems do, while
// local disks are named after their block devices and tmpfs has none
// (Documentation/ABI/testing/sysfs-class-bdi).
#pragma once

#include <cstdint>
#include <optional>

namespace fshelper::sys {

// The number of a FUSE connection, as fusectl names it: the device number
// of its file system as the kernel writes it (major << 20 | minor); 0 for
// none.
using FuseConnection = std::uint32_t;

enum class FuseConnectionsListed : std::uint8_t {
  // fusectl is mounted and lists none: no FUSE mount exists.
  kNone,
  // fusectl is mounted and lists at least one.
  kSome,
  // fusectl is not mounted there, or cannot be read.
  kUnknown,
};
FuseConnectionsListed fuseConnectionsListed();

// Whether a FUSE mount may exist anywhere on the machine: false only where
// fusectl lists no connection, or, where it is not mounted, sysfs lists no
// backing device that a FUSE mount could have.
bool fuseMountsMayExist();

// The count of the connection's waiting requests; none where fusectl is
// not mounted or cannot be read.
std::optional<unsigned long> waitingRequests(FuseConnection connection);

// Whether any connection has requests waiting; none where that cannot be
// told.
std::optional<bool> anyRequestsWaiting();

}  // namespace fshelper::sys
