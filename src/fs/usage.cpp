#include "fs/usage.h"

#include "platform/file_systems.h"

namespace fshelper {

Result<FsSizes> getFsSizes(std::string_view path) {
  const Result<sys::FsStats> stats = sys::fileSystemStats(path);
  if (!stats) return fail(stats.error());
  // Products wrap modulo 2^64, as the figures themselves are unsigned.
  return FsSizes{.freeSize = stats->availableBlocks * stats->blockSize,
                 .fullSize = stats->totalBlocks * stats->blockSize};
}

Result<void> Usage(std::string_view dirPath, const Output& output) {
  const Result<FsSizes> sizes = getFsSizes(dirPath);
  if (!sizes) return fail(sizes.error());
  return output.Json(UsageInfo{.FreeSize = sizes->freeSize, .FullSize = sizes->fullSize});
}

}  // namespace fshelper
