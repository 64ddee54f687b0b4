// fs.disks: every mounted file system with its device, mount point, type,
// mount options and sizes, as one JSON list.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "errors/error.h"
#include "platform/file_systems.h"
#include "utils/json.h"
#include "utils/output.h"

namespace fshelper {

// The mount options of a file system, as the bits of its flags word. Its
// text is what optionsText writes: "ro" or "rw", then the names of the other
// set flags in a fixed order, so that ro, nosuid, nodev and journaled give
// "ro,nosuid,journaled,nodev". Bits without a name add nothing.
struct MountOptions {
  std::uint32_t flags = 0;
};

std::string optionsText(std::uint32_t flags);

// In JSON the options are their text.
void appendValue(json::Text& out, MountOptions options);

// One element of the fs.disks result: a record of the mount table with the
// sizes of its file system. The texts point into the table.
struct DiskInfo {
  std::string_view Device;
  // Bytes that unprivileged users can still allocate; 0 when the size query failed.
  std::uint64_t FreeSize = 0;
  std::string_view Fstype;
  // Size of the file system's data area in bytes; 0 when the size query failed.
  std::uint64_t FullSize = 0;
  std::string_view Mountpoint;
  MountOptions Opts;

  static constexpr auto kJsonMembers = std::make_tuple(
      json::member("device", &DiskInfo::Device), json::member("freeSize", &DiskInfo::FreeSize),
      json::member("fileSystem", &DiskInfo::Fstype), json::member("fullSize", &DiskInfo::FullSize),
      json::member("mount", &DiskInfo::Mountpoint), json::member("advancedInfo", &DiskInfo::Opts));
};

// Writes the list of mounted file systems, in the mount table's order, with
// their sizes. all is ignored: the list is the same with and without it.
// Writes nothing on failure.
[[nodiscard]] Result<void> Disks(bool all, const Output& output);

}  // namespace fshelper
