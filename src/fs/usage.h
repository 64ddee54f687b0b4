// fs.usage: free and total bytes of the file system that holds a path, and
// the size query that fs.disks shares.
#pragma once

#include <cstdint>
#include <string_view>
#include <tuple>

#include "errors/error.h"
#include "platform/file_systems.h"
#include "utils/json.h"
#include "utils/output.h"

namespace fshelper {

// The sizes of a file system, and the fs.usage result.
struct UsageInfo {
  // Bytes that unprivileged users can still allocate.
  std::uint64_t FreeSize = 0;
  // Size of the file system's data area in bytes.
  std::uint64_t FullSize = 0;

  static constexpr auto kJsonMembers = std::make_tuple(json::member("freeSize", &UsageInfo::FreeSize),
                                                       json::member("fullSize", &UsageInfo::FullSize));
};

// The sizes in bytes of statistics in blocks.
UsageInfo sizesOf(const sys::FsStats& stats);

// The sizes of the file system that holds path, which is handed to the
// system as it is. The error is always a SysError.
[[nodiscard]] Result<UsageInfo> getFsSizes(std::string_view path);

// Writes the UsageInfo of dirPath's file system; writes nothing on failure.
[[nodiscard]] Result<void> Usage(std::string_view dirPath, const Output& output);

}  // namespace fshelper
