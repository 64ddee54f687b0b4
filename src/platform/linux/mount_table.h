// The calling process's mount table, read from procfs whole and parsed
// afterwards.
#pragma once

#include "errors/error.h"
#include "platform/file_systems.h"

namespace fshelper::sys {

// The error is always a SysError; a failed read is not repeated on EINTR.
[[nodiscard]] Result<MountTable> readMountTable();

}  // namespace fshelper::sys
