// fs.disks: every mounted file system with its device, mount point, type,
// mount options and sizes, as one JSON list.
#pragma once

#include <cstdint>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "errors/error.h"
#include "platform/mounts.h"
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
void appendOptionsText(std::string& out, std::uint32_t flags);

// In JSON the options are their text.
void appendValue(std::string& out, MountOptions options);

// One mounted file system as the listing gives it. The texts point into the
// mount table that listMounts read.
struct MountEntry {
  // What is mounted: a device path, a server share, or any name the mounter chose.
  std::string_view Device;
  std::string_view Mountpoint;
  std::string_view Fstype;
  MountOptions Opts;
};

// One element of the fs.disks result.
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

// The mount table in the system's order, with the text its entries point
// into. The entries are made from the table's records as they are visited,
// so that a table of thousands of mounts is not held twice.
class Partitions {
 public:
  explicit Partitions(sys::MountTable table) : table_(std::move(table)) {}

  static MountEntry toEntry(const sys::MountRecord& record) {
    return MountEntry{
        .Device = record.device,
        .Mountpoint = record.mountPoint,
        .Fstype = record.typeName,
        .Opts = MountOptions{record.flags},
    };
  }
  auto entries() const { return table_.records() | std::views::transform(&Partitions::toEntry); }
  std::size_t size() const { return table_.records().size(); }
  const sys::MountTable& table() const { return table_; }

 private:
  sys::MountTable table_;
};

// The text of a fixed-size, NUL-padded name field, as BSD statistics
// records carry names: leading NULs skipped, then up to the next NUL or the
// end of the field. The view points into field.
std::string_view fieldText(std::span<const char> field);

// The mount table in the system's order. all changes nothing. The error is
// always a SysError.
[[nodiscard]] Result<Partitions> listMounts(bool all);

// Writes the list of mounted file systems with their sizes; all does not
// change the list. Writes nothing on failure.
[[nodiscard]] Result<void> Disks(bool all, const Output& output);

}  // namespace fshelper
