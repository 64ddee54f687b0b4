// The search of the local account file, line by line.
//
// Only the file is read: no directory service, no name-service library,
// whose lookups may reach the network and behave differently in a static
// binary.
#pragma once

#include <optional>
#include <string_view>

#include "accounts/user_account.h"
#include "errors/error.h"

namespace fshelper {

inline constexpr std::string_view kAccountFilePath = "/etc/passwd";

// The account of the first valid line of the file at path whose field
// number fieldNumber equals text; nothing when no line does. The file is
// streamed in pieces. Fails with the PathOpError of "open" or "read" on
// path.
[[nodiscard]] Result<std::optional<UserAccount>> searchAccountFile(std::string_view path, int fieldNumber,
                                                                   std::string_view text);

}  // namespace fshelper
