#include "fs/disks.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "fs/usage.h"
#include "platform/mounts.h"
#include "platform/system.h"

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

void appendOptionsText(std::string& out, std::uint32_t flags) {
  out.append((flags & sys::mountflag::kReadOnly) != 0 ? "ro" : "rw");
  for (const FlagName& name : kFlagNames) {
    if ((flags & name.flag) != 0) out.append(name.text);
  }
}

std::string optionsText(std::uint32_t flags) {
  std::string text;
  appendOptionsText(text, flags);
  return text;
}

void appendValue(std::string& out, MountOptions options) {
  out.push_back('"');
  appendOptionsText(out, options.flags);
  out.push_back('"');
}

std::string_view fieldText(std::span<const char> field) {
  const auto begin = std::ranges::find_if(field, [](char c) { return c != '\0'; });
  const auto end = std::find(begin, field.end(), '\0');
  return {begin, end};
}

Result<Partitions> listMounts(bool) {
  Result<sys::MountTable> table = sys::mountTable();
  if (!table) return fail(table.error());
  return Partitions(std::move(*table));
}

namespace {

// Room for the whole JSON text, so that it is built without a copy: what is
// not written is never touched.
std::size_t expectedJsonSize(const Partitions& partitions) {
  // Keys, punctuation, two 20-digit numbers and the longest options text.
  constexpr std::size_t kFixedPerEntry = 240;
  std::size_t size = 2;
  for (const MountEntry& entry : partitions.entries()) {
    size += kFixedPerEntry + entry.Device.size() + entry.Mountpoint.size() + entry.Fstype.size();
  }
  return size;
}

}  // namespace

Result<void> Disks(bool all, const Output& output) {
  // The whole table is read before the first size query: queries can be
  // slow, and the table must be the one of a single moment.
  const Result<Partitions> partitions = listMounts(all);
  if (!partitions) return fail(partitions.error());
  // Each element is written into the result as soon as its sizes are known,
  // so the records are not held a second time. An empty table leaves the
  // list unstarted, which is written as null, not [].
  //
  // The sizes are those of whatever each path reaches when it is asked. The
  // requests are bounded and may run at once (platform/system.h); a mount
  // point whose request failed or was given up is still listed, with sizes 0.
  const sys::MountStats stats = sys::mountStats(partitions->table());
  json::ListText disks;
  disks.reserve(expectedJsonSize(*partitions));
  std::size_t index = 0;
  for (const MountEntry& entry : partitions->entries()) {
    DiskInfo info{
        .Device = entry.Device,
        .Fstype = entry.Fstype,
        .Mountpoint = entry.Mountpoint,
        .Opts = entry.Opts,
    };
    if (const std::optional<sys::FsStats> answer = stats[index++]) {
      const FsSizes sizes = fsSizesOf(*answer);
      info.FreeSize = sizes.freeSize;
      info.FullSize = sizes.fullSize;
    }
    disks.append(info);
  }
  return output.Json(disks);
}

}  // namespace fshelper
