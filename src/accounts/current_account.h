// The account of the running process, which the lookup tries before the
// account file, so that a user known only outside the file (from a
// directory service) can still be found when the tool runs as that user.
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

// accountOfProcess for the system's account file, worked out on the first
// call and kept for the rest of the process.
const std::optional<UserAccount>& currentAccount();

// Empties what currentAccount keeps, so that work run once more from its
// start (bounded file work replayed after a stall) finds the process as the
// first run did and takes the same way.
void forgetCurrentAccount();

}  // namespace fshelper
