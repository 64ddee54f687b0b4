// A size request the tool makes itself, without a helper, where it can show
// that the request cannot wait.
//
// A helper costs about a tenth of a run of fs.usage. Yet most paths lead
// through directories the kernel holds in its caches to a file system kept
// in memory or on a local disk, whose size comes from counters the kernel
// holds. So the tool first walks the path from the caches alone (openat2
// with RESOLVE_CACHED): a walk that would need any file system's answer, a
// lookup or a revalidation, fails at once instead. It then asks the kernel
// which mount the walk ended on and of what type, neither of which asks the
// file system, and the handle holds that mount in place. Only for a type
// known to answer without waiting does it ask the size itself. Anything
// else, or any failure of those steps, and the request goes to a helper as
// before, which gives the system's own answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "errors/error.h"
#include "platform/file_systems.h"

namespace fshelper::sys {

// Whether a file system with this super-block magic number answers a size
// request from what the kernel holds, with no server, firmware or
// automounter to wait on. Only types known to do so.
bool answersWithoutWaiting(std::uint64_t superMagic);

// The statistics of the file system at path, asked by the tool itself; none
// when it cannot show that the request cannot wait, and for a path of 256
// bytes or more or one that holds a NUL byte.
std::optional<Result<FsStats>> askStatsDirectly(std::string_view path);

}  // namespace fshelper::sys
