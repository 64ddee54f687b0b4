#include "fs/usage.h"

#include <string>

#include "errors/sys_error.h"
#include "platform/system.h"

namespace fshelper {

Result<FsSizes> getFsSizes(std::string_view path) {
  // The system reads a path up to its first NUL; a path holding one would
  // silently name another object.
  if (path.find('\0') != std::string_view::npos) return fail(SysError::make(errc::kInvalidArgument));
  const std::string terminated(path);
  const Result<sys::FsStats> stats = sys::fileSystemStats(terminated.c_str());
  if (!stats) return fail(stats.error());
  // Products wrap modulo 2^64, as the figures themselves are unsigned.
  return FsSizes{.freeSize = stats->availableBlocks * stats->blockSize,
                 .fullSize = stats->totalBlocks * stats->blockSize};
}

Result<void> Usage(std::string_view dirPath, const Output& output) {
  const Result<FsSizes> sizes = getFsSizes(dirPath);
  if (!sizes) return fail(sizes.error());
  output.Json(UsageInfo{.FreeSize = sizes->freeSize, .FullSize = sizes->fullSize});
  return {};
}

}  // namespace fshelper
