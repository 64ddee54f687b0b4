// The account of the running process, which the lookup tries before the
// account file, so that a user known only outside the file (from a
// directory service) can still be found when the tool runs as that user.
// A run looks an account up once, so it is worked out where it is needed
// and kept nowhere.
#pragma once

#include <optional>
#include <string_view>

#include "accounts/user_account.h"

namespace fshelper {

// The line of the account file at accountFilePath for the process's real
// user id; failing that (no line, or the file unreadable), an account built
// from the real ids and the environment variables USER and HOME, which
// counts only when both are set and not empty. Nothing when neither gives
// an account.
std::optional<UserAccount> accountOfProcess(std::string_view accountFilePath);

}  // namespace fshelper
