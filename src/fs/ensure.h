// fs.ensureDirWritable: a directory with its missing parents, handed to a user.
#pragma once

#include <string_view>

#include "errors/error.h"

namespace fshelper {

// Creates dirPath with its missing parents and, for a non-empty userName,
// makes that user the directory's owner.
[[nodiscard]] Result<void> EnsureDirWritable(std::string_view dirPath, std::string_view userName);

}  // namespace fshelper
