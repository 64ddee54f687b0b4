// fs.disks: every mounted file system with its device, mount point, type,
// mount options and sizes, as one JSON list.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "errors/error.h"
#include "utils/json.h"
#include "utils/output.h"

namespace fshelper {

// One mounted file system as the listing gives it.
struct MountEntry {
  // What is mounted: a device path, a server share, or any name the mounter chose.
  std::string Device;
  std::string Mountpoint;
  std::string Fstype;
  // The options text of the mount flags, as optionsText writes it.
  std::string Opts;
};

// One element of the fs.disks result.
struct DiskInfo {
  std::string Device;
  // Bytes that unprivileged users can still allocate; 0 when the size query failed.
  std::uint64_t FreeSize = 0;
  std::string Fstype;
  // Size of the file system's data area in bytes; 0 when the size query failed.
  std::uint64_t FullSize = 0;
  std::string Mountpoint;
  std::string Opts;

  static constexpr auto kJsonMembers = std::make_tuple(
      json::member("device", &DiskInfo::Device), json::member("freeSize", &DiskInfo::FreeSize),
      json::member("fileSystem", &DiskInfo::Fstype), json::member("fullSize", &DiskInfo::FullSize),
      json::member("mount", &DiskInfo::Mountpoint), json::member("advancedInfo", &DiskInfo::Opts));
};

// "ro" or "rw", then the names of the other set flags in a fixed order:
// ro, nosuid, nodev and journaled give "ro,nosuid,journaled,nodev". Bits
// without a name add nothing.
std::string optionsText(std::uint32_t flags);

// The text of a fixed-size, NUL-padded name field, as BSD statistics
// records carry names: leading NULs skipped, then up to the next NUL or the
// end of the field. The view points into field.
std::string_view fieldText(std::span<const char> field);

// The mount table in the system's order. all changes nothing. The error is
// always a SysError.
[[nodiscard]] Result<std::vector<MountEntry>> listMounts(bool all);

// Writes the list of mounted file systems with their sizes; all does not
// change the list. Writes nothing on failure.
[[nodiscard]] Result<void> Disks(bool all, const Output& output);

}  // namespace fshelper
