// Which size requests the tool may make in its own process when no helper
// can be made to bound them (a process limit, no memory for one): only
// those that no server can hold. Every other such request is treated as
// one that was not answered.
//
// A request for the statistics at a mount point waits on whatever answers
// the walk along its path and the statistics at its end. The kernel
// answers both itself, without a server, for two kinds of file system:
//   - those that live in memory (tmpfs, proc, sysfs, cgroup and the like);
//   - those on a local block device (ext4, xfs, btrfs and the like), whose
//     statistics come from counts kept in memory, and the names on the
//     path to whose mount points stay in the kernel's cache for as long as
//     something is mounted there.
// Never a network file system, FUSE (its server may be gone), autofs (a
// request there may mount what it stands for, from anywhere), overlay (its
// layers are named by paths of the namespace that mounted it, which the
// table of another namespace cannot resolve), nor any type not named here.
//
// A mount may be asked in the tool when its own type, and the type of every
// mount at or above its mount point by the table's names, is one of these.
// The request then walks the path name by name and follows no symbolic link
// (stats_requests.h), so that it passes through no mount but those its
// names say, even where a mount made later over a directory above has put
// other names on the path.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "platform/file_systems.h"

namespace fshelper::sys {

// Whether the kernel answers a file system of this type without a server.
bool answeredWithoutServer(std::string_view typeName);

// For each record, whether the tool may ask the statistics at its mount
// point itself.
std::vector<bool> askableInTool(std::span<const MountRecord> records);

}  // namespace fshelper::sys
