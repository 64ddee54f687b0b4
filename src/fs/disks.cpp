#include "fs/disks.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "fs/usage.h"
#include "platform/mounts.h"

namespace fshelper {

namespace {

struct FlagName {
  std::uint32_t flag;
  std::string_view text;
};

// The order of the text, which is not that of the bits: nodev comes last.
constexpr FlagName kFlagNames[] = {
    {sys::mountflag::kSynchronous, ",sync"},
    {sys::mountflag::kNoExec, ",noexec"},
    {sys::mountflag::kNoSuid, ",nosuid"},
    {sys::mountflag::kUnion, ",union"},
    {sys::mountflag::kAsync, ",async"},
    {sys::mountflag::kDontBrowse, ",nobrowse"},
    {sys::mountflag::kAutomounted, ",automounted"},
    {sys::mountflag::kJournaled, ",journaled"},
    {sys::mountflag::kMultiLabel, ",multilabel"},
    {sys::mountflag::kNoAtime, ",noatime"},
    {sys::mountflag::kNoDev, ",nodev"},
};

}  // namespace

std::string optionsText(std::uint32_t flags) {
  std::string text((flags & sys::mountflag::kReadOnly) != 0 ? "ro" : "rw");
  for (const FlagName& name : kFlagNames) {
    if ((flags & name.flag) != 0) text.append(name.text);
  }
  return text;
}

std::string_view fieldText(std::span<const char> field) {
  const auto begin = std::ranges::find_if(field, [](char c) { return c != '\0'; });
  const auto end = std::find(begin, field.end(), '\0');
  return {begin, end};
}

Result<std::vector<MountEntry>> listMounts(bool) {
  Result<std::vector<sys::MountRecord>> table = sys::mountTable();
  if (!table) return fail(table.error());
  std::vector<MountEntry> partitions;
  partitions.reserve(table->size());
  for (sys::MountRecord& record : *table) {
    partitions.push_back(MountEntry{
        .Device = std::move(record.device),
        .Mountpoint = std::move(record.mountPoint),
        .Fstype = std::move(record.typeName),
        .Opts = optionsText(record.flags),
    });
  }
  return partitions;
}

Result<void> Disks(bool all, const Output& output) {
  // The whole table is read before the first size query: queries can be
  // slow, and the table must be the one of a single moment.
  Result<std::vector<MountEntry>> partitions = listMounts(all);
  if (!partitions) return fail(partitions.error());
  std::vector<DiskInfo> listed;
  listed.reserve(partitions->size());
  for (MountEntry& entry : *partitions) {
    DiskInfo info{
        .Device = std::move(entry.Device),
        .Fstype = std::move(entry.Fstype),
        .Mountpoint = std::move(entry.Mountpoint),
        .Opts = std::move(entry.Opts),
    };
    // The sizes are those of whatever the path reaches now; a mount point
    // that cannot be queried is still listed, with sizes 0.
    if (const Result<FsSizes> sizes = getFsSizes(info.Mountpoint)) {
      info.FreeSize = sizes->freeSize;
      info.FullSize = sizes->fullSize;
    }
    listed.push_back(std::move(info));
  }
  // An empty table stays absent and is written as null, not [].
  std::optional<std::vector<DiskInfo>> disks;
  if (!listed.empty()) disks = std::move(listed);
  output.Json(disks);
  return {};
}

}  // namespace fshelper
