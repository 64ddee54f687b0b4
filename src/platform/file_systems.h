// The seam to the operating system for file systems: the mount table and
// the statistics of the file system that holds a path.
//
// The mount table comes in the tool's own vocabulary.
// A backend gives every mounted file system in the order the system keeps
// them, none skipped, merged or sorted, with its options brought to the flag
// bits below. The bit values are those of the BSD mount flags, so that a
// backend for a BSD-like system passes its flags word through unchanged and
// every other backend translates into the same meanings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "errors/error.h"
#include "platform/byte_buffer.h"

namespace fshelper::sys {

namespace mountflag {
inline constexpr std::uint32_t kReadOnly = 0x1;
inline constexpr std::uint32_t kSynchronous = 0x2;
inline constexpr std::uint32_t kNoExec = 0x4;
inline constexpr std::uint32_t kNoSuid = 0x8;
inline constexpr std::uint32_t kNoDev = 0x10;
inline constexpr std::uint32_t kUnion = 0x20;
inline constexpr std::uint32_t kAsync = 0x40;
inline constexpr std::uint32_t kDontBrowse = 0x100000;
inline constexpr std::uint32_t kAutomounted = 0x400000;
inline constexpr std::uint32_t kJournaled = 0x800000;
inline constexpr std::uint32_t kMultiLabel = 0x4000000;
inline constexpr std::uint32_t kNoAtime = 0x10000000;
}  // namespace mountflag

// One mounted file system. The texts are the real bytes, any escaping of
// the system's table undone; they point into the table that holds the record.
struct MountRecord {
  // What is mounted: a device path, a server share, or any name the mounter chose.
  std::string_view device;
  std::string_view mountPoint;
  std::string_view typeName;
  // mountflag bits.
  std::uint32_t flags = 0;
  // The number of the file system's device, as the system numbers it
  // (Linux: "major:minor"), for the backend's own use; 0 where unknown.
  std::uint32_t deviceMajor = 0;
  std::uint32_t deviceMinor = 0;

  friend bool operator==(const MountRecord&, const MountRecord&) = default;
};

// The whole table: the records and the text they point into. Moving the
// table keeps the records valid.
class MountTable {
 public:
  MountTable(ByteBuffer text, std::vector<MountRecord> records)
      : text_(std::move(text)), records_(std::move(records)) {}

  std::span<const MountRecord> records() const { return records_; }

 private:
  ByteBuffer text_;
  std::vector<MountRecord> records_;
};

// Statistics of the file system that holds a path, in units of blockSize.
struct FsStats {
  std::uint64_t blockSize;
  std::uint64_t totalBlocks;
  // Free blocks that an unprivileged user may allocate.
  std::uint64_t availableBlocks;
};

// A file system whose server has stopped answering (a dead network share)
// would keep a statistics request waiting for ever, beyond the reach of any
// signal, and the run with it. Requests are therefore bounded, and every
// bound counts from the run's start: the process gives a request up by
// these times and goes on; what the system does with the request given up
// is its own affair (docs/RELIABILITY.md). Where the backend cannot bound a
// request (it can start nothing to make it in), it makes none that a
// server could hold: such a request fails with the system's reason.
//
// fileSystemStats, within kStatsTimeoutSeconds of the run's start.
inline constexpr int kStatsTimeoutSeconds = 5;
// One request of mountedFileSystems; and the whole listing, within
// kListingBoundSeconds of the run's start: every request unanswered by then
// is given up.
inline constexpr int kListingTimeoutSeconds = 2;
inline constexpr int kListingBoundSeconds = 5;

// path is handed to the system as it is; one holding a NUL byte cannot be
// named to the system and fails with "invalid argument". The error is
// always a SysError. Not repeated on EINTR. Fails with ETIMEDOUT ("operation
// timed out") when the file system has not answered in time, and with the
// system's reason (such as EAGAIN, "resource temporarily unavailable", at a
// process limit) when the request cannot be bounded.
[[nodiscard]] Result<FsStats> fileSystemStats(std::string_view path);

// Every mounted file system, and the statistics of the file system at each
// mount point: for each record of the table, in its order, the statistics,
// or nothing where the request failed, was given up, or could not be
// bounded. The requests may run at once and in any order; each is bounded
// as above, and a mount point holding a NUL byte fails without a request.
struct MountedFileSystems {
  MountTable table;
  std::vector<std::optional<FsStats>> stats;
};

// Reads the whole table, then asks the statistics at each of its mount
// points. The error is the table's reading, always a SysError (a failed
// read is not repeated on EINTR), or a clock the system will not read.
[[nodiscard]] Result<MountedFileSystems> mountedFileSystems();

}  // namespace fshelper::sys
