// The system's mount table, in the tool's own vocabulary.
//
// A backend gives every mounted file system in the order the system keeps
// them, none skipped, merged or sorted, with its options brought to the flag
// bits below. The bit values are those of the BSD mount flags, so that a
// backend for a BSD-like system passes its flags word through unchanged and
// every other backend translates into the same meanings.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "errors/error.h"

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
// the system's table undone.
struct MountRecord {
  // What is mounted: a device path, a server share, or any name the mounter chose.
  std::string device;
  std::string mountPoint;
  std::string typeName;
  // mountflag bits.
  std::uint32_t flags = 0;

  friend bool operator==(const MountRecord&, const MountRecord&) = default;
};

// Reads the whole table at once. The error is always a SysError; a failed
// request is not repeated on EINTR.
[[nodiscard]] Result<std::vector<MountRecord>> mountTable();

}  // namespace fshelper::sys
