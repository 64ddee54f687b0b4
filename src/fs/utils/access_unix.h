// Handing a directory to a user: the user id of a login name, and the
// ownership change itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "errors/error.h"
#include "fs/ensure.h"
#include "platform/files.h"

namespace fshelper {

// The numeric user id of the account with login name userName. A failed
// lookup comes back as "user NAME not found. CAUSE".
[[nodiscard]] Result<std::int64_t> getUidByLogin(std::string_view userName);

// The 32-bit id that the system takes for uid, which reaches it in two's
// complement (-2 is 4294967294). Nothing for an id that has no 32-bit form,
// and for the one (-1, 4294967295) that the system reads as "leave the
// owner alone": either would silently give the directory to someone else
// or to nobody.
std::optional<std::uint32_t> systemUserId(std::int64_t uid);

// Makes the user uid, the outcome of getUidByLogin, the owner of
// directory, which directory creation reached as dirPath; the group stays.
// The change goes through the handle, never through the path again. Fails
// with the lookup's error; with "can't create dir DIRPATH: " and the
// refusal when the rule does not let a directory the run did not make go to
// that user, nor the rule for what a failed run left (fs/leftover_rule.h);
// or with the PathOpError of "chown" on dirPath, whose cause may be the
// error that directory stands for: the directory the run made was gone or
// replaced before it could be opened.
[[nodiscard]] Result<void> GrantWriteAccess(sys::Files& files, GroupMembers& groups,
                                            const Result<ReachedDirectory>& directory,
                                            std::string_view dirPath, const Result<std::int64_t>& uid);

}  // namespace fshelper
