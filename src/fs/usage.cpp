#include "fs/usage.h"

#include <string>

#include "errors/sys_error.h"

namespace fshelper {

namespace {

// The longest path Linux and the BSDs take, with its NUL.
constexpr std::size_t kShortPathBytes = 4096;

}  // namespace

Result<FsSizes> getFsSizes(std::string_view path) {
  // The system reads a path up to its first NUL; a path holding one would
  // silently name another object.
  if (path.find('\0') != std::string_view::npos) return fail(SysError::make(errc::kInvalidArgument));
  // Paths up to the system's own limit are terminated on the stack: fs.disks
  // asks once per mount. The system refuses longer ones itself.
  char shortPath[kShortPathBytes];
  std::string longPath;
  const char* terminated = shortPath;
  if (path.size() < sizeof shortPath) {
    path.copy(shortPath, path.size());
    shortPath[path.size()] = '\0';
  } else {
    longPath.assign(path);
    terminated = longPath.c_str();
  }
  const Result<sys::FsStats> stats = sys::fileSystemStats(terminated);
  if (!stats) return fail(stats.error());
  return fsSizesOf(*stats);
}

FsSizes fsSizesOf(const sys::FsStats& stats) {
  // Products wrap modulo 2^64, as the figures themselves are unsigned.
  return FsSizes{.freeSize = stats.availableBlocks * stats.blockSize,
                 .fullSize = stats.totalBlocks * stats.blockSize};
}

Result<void> Usage(std::string_view dirPath, const Output& output) {
  const Result<FsSizes> sizes = getFsSizes(dirPath);
  if (!sizes) return fail(sizes.error());
  return output.Json(UsageInfo{.FreeSize = sizes->freeSize, .FullSize = sizes->fullSize});
}

}  // namespace fshelper
