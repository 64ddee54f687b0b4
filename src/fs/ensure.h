// fs.ensureDirWritable: a directory with its missing parents, handed to a user.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "errors/error.h"

namespace fshelper {

// Read, write and search for the owner, read and search for everyone else,
// less the process's umask.
inline constexpr std::uint32_t kDirMode = 0755;

// Creates dirPath with its missing parents and, for a non-empty userName,
// makes that user the directory's owner. A directory created before a later
// step fails stays.
[[nodiscard]] Result<void> EnsureDirWritable(std::string_view dirPath, std::string_view userName);

// Makes sure a directory exists at path, creating the missing ancestors
// from the top down with mode. An existing directory is left as it is. A
// failure is the PathOpError of "mkdir" on the first path whose creation
// failed, or on the deepest existing ancestor that is not a directory.
[[nodiscard]] Result<void> createDirWithParents(std::string_view path, std::uint32_t mode);

// The parent that createDirWithParents makes sure of before creating path:
// the text before the '/' that precedes the last element, trailing slashes
// passed over. Nothing when no '/' precedes the last element or only the
// leading one does. No cleaning: "a//b" gives "a/".
std::optional<std::string_view> parentToCreate(std::string_view path);

}  // namespace fshelper
