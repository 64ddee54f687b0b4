/*
 * Asks the system for block counts, multiplies them into bytes and prints the pair as JSON; an
 * error from the query skips the later steps.
 */
#include "fs/usage.h"

#include "platform/file_systems.h"

namespace fshelper {

Result<UsageInfo> getFsSizes(std::string_view path) {
  const Result<sys::FsStats> stats = sys::fileSystemStats(path);
  if (!stats) return fail(stats.error());
  return sizesOf(*stats);
}

// With 4096-byte blocks, 10 available of 100 give FreeSize 40960 and FullSize 409600.
UsageInfo sizesOf(const sys::FsStats& stats) {
  // Products wrap modulo 2^64, as the figures themselves are unsigned.
  return UsageInfo{.FreeSize = stats.availableBlocks * stats.blockSize,
                   .FullSize = stats.totalBlocks * stats.blockSize};
}

Result<void> Usage(std::string_view dirPath, const Output& output) {
  const Result<UsageInfo> sizes = getFsSizes(dirPath);
  if (!sizes) return fail(sizes.error());
  return output.Json(*sizes);
}

}  // namespace fshelper
