// The account lookup by login name: the process's own account first, then
// the account file.
#pragma once

#include <optional>
#include <string_view>

#include "accounts/user_account.h"
#include "errors/error.h"

namespace fshelper {

// The account whose login name is loginName, byte for byte. Fails with
// LoginNotFoundError when there is none, or with the account file's
// PathOpError when the file had to be searched and could not be read.
[[nodiscard]] Result<UserAccount> lookupAccount(std::string_view loginName);

// lookupAccount with the current account and the account file given.
[[nodiscard]] Result<UserAccount> lookupAccountIn(const std::optional<UserAccount>& current,
                                                  std::string_view accountFilePath,
                                                  std::string_view loginName);

}  // namespace fshelper
