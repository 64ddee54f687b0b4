// fs.disks: every mounted file system with its sizes.
#pragma once

#include "errors/error.h"
#include "utils/output.h"

namespace fshelper {

// Writes the list of mounted file systems; all does not change the list.
[[nodiscard]] Result<void> Disks(bool all, const Output& output);

}  // namespace fshelper
