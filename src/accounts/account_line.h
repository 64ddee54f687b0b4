// The rules that make one line of the account file an account.
//
// A line is a record of colon-separated fields: login name, password
// placeholder, user id, group id, comment, home directory and, taking the
// rest of the line, the login shell. Lines that break a rule are passed
// over without a message, so a damaged or foreign line never stops a
// lookup.
#pragma once

#include <optional>
#include <string_view>

#include "accounts/user_account.h"

namespace fshelper {

// Field numbers as the account file counts them, from 1.
inline constexpr int kLoginNameField = 1;
inline constexpr int kUserIdField = 3;

// The account that line gives when its field number fieldNumber (1 to 7)
// equals text byte for byte, or nothing. The line is taken without its line
// end; white space around it does not count, and an empty line or one
// starting with '#' gives nothing.
std::optional<UserAccount> matchAccountLine(std::string_view line, int fieldNumber, std::string_view text);

}  // namespace fshelper
