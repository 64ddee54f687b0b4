#include "fs/disks.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "fs/usage.h"
#include "platform/file_systems.h"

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

// The longest options text: "ro" or "rw" and every name.
constexpr std::size_t kLongestOptionsText = [] {
  std::size_t longest = 2;
  for (const FlagName& name : kFlagNames) longest += name.text.size();
  return longest;
}();

// Writes the options text at to, which has room for the longest; returns
// its end.
char* writeOptionsText(char* to, std::uint32_t flags) {
  *to++ = 'r';
  *to++ = (flags & sys::mountflag::kReadOnly) != 0 ? 'o' : 'w';
  for (const FlagName& name : kFlagNames) {
    if ((flags & name.flag) != 0) to = std::copy(name.text.begin(), name.text.end(), to);
  }
  return to;
}

}  // namespace

std::string optionsText(std::uint32_t flags) {
  char text[kLongestOptionsText];
  return std::string(text, writeOptionsText(text, flags));
}

void appendValue(json::Text& out, MountOptions options) {
  char* to = out.room(kLongestOptionsText + 2);
  *to++ = '"';
  to = writeOptionsText(to, options.flags);
  *to++ = '"';
  out.endAt(to);
}

namespace {

// A long listing goes out in parts of about this size, so that its text is
// never held whole: every page of a buffer is one more fault, and a fault
// costs more than writing the part.
constexpr std::size_t kPartBytes = std::size_t{32} * 1024;

// Room for the text held at once, so that it is built without a copy: what
// is not written is never touched. A listing that may go out in parts gets
// room for a part and then the longest entry at its worst (every byte
// escaped), so that nothing is allocated once a part has gone out: after
// that, only a failed write can cut the listing short.
std::size_t roomForText(const sys::MountTable& table) {
  // Keys, punctuation, two 20-digit numbers and the longest options text.
  constexpr std::size_t kFixedPerEntry = 240;
  constexpr std::size_t kWorstPerByte = 6;
  std::size_t usual = 2;
  std::size_t worst = 2;
  std::size_t longestEntry = 0;
  for (const sys::MountRecord& record : table.records()) {
    const std::size_t texts = record.device.size() + record.mountPoint.size() + record.typeName.size();
    usual += kFixedPerEntry + texts;
    worst += kFixedPerEntry + kWorstPerByte * texts;
    longestEntry = std::max(longestEntry, kFixedPerEntry + kWorstPerByte * texts);
  }
  // Short enough never to be written in parts.
  if (worst < kPartBytes) return usual;
  return kPartBytes + longestEntry;
}

}  // namespace

Result<void> Disks(bool, const Output& output) {
  // The whole table is read, and every size asked, before the result
  // begins. Each element is written into the result as soon as its sizes are
  // known, so the records are not held a second time. An empty table
  // leaves the list unstarted, which is written as null, not [].
  //
  // The sizes are those of whatever each path reaches when it is asked. The
  // requests are bounded and may run at once (platform/file_systems.h); a
  // mount point whose request failed or was given up is still listed, with
  // sizes 0.
  const Result<sys::MountedFileSystems> mounts = sys::mountedFileSystems();
  if (!mounts) return fail(mounts.error());
  const sys::MountTable& table = mounts->table;
  const std::vector<std::optional<sys::FsStats>>& stats = mounts->stats;
  json::ListText disks;
  disks.reserve(roomForText(table));
  std::size_t index = 0;
  for (const sys::MountRecord& record : table.records()) {
    DiskInfo info{
        .Device = record.device,
        .Fstype = record.typeName,
        .Mountpoint = record.mountPoint,
        .Opts = MountOptions{record.flags},
    };
    if (const std::optional<sys::FsStats>& answer = stats[index++]) {
      const UsageInfo sizes = sizesOf(*answer);
      info.FreeSize = sizes.FreeSize;
      info.FullSize = sizes.FullSize;
    }
    disks.append(info);
    if (disks.openPart().size() >= kPartBytes) {
      if (Result<void> written = output.Part(disks.openPart()); !written) return written;
      disks.dropOpenPart();
    }
  }
  return output.Json(disks);
}

}  // namespace fshelper
