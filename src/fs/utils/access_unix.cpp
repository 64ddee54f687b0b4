/*
 * Turns a login name into a user id and gives a directory to that id. The outcomes of the lookup
 * and of the directory's creation reach the ownership change as results that may hold errors. The
 * owner changes only once the id, the directory and, for one the run did not make, the refusal
 * rules have passed.
 */
#include "fs/utils/access_unix.h"

#include <limits>

#include "accounts/lookup.h"
#include "accounts/parse_decimal_int.h"
#include "errors/path_op_error.h"
#include "errors/sys_error.h"
#include "errors/wrapped_error.h"
#include "fs/leftover_rule.h"
#include "platform/files.h"

namespace fshelper {

Result<std::int64_t> getUidByLogin(std::string_view userName) {
  const Result<UserAccount> account = lookupAccount(userName);
  if (!account) return fail(formatError("user %s not found. %w", userName, account.error()));
  // Every id the lookup gives has passed this conversion already; a failure
  // here would be a fault of the lookup, reported as the conversion's own.
  return parseDecimalInt(account->UserId);
}

std::optional<std::uint32_t> systemUserId(std::int64_t uid) {
  constexpr std::int64_t kLowest = std::numeric_limits<std::int32_t>::min();
  constexpr std::int64_t kHighest = std::numeric_limits<std::uint32_t>::max();
  constexpr std::uint32_t kUnchanged = std::numeric_limits<std::uint32_t>::max();
  // Checked before the cast, which would wrap 4294967296 to 0, the id of root.
  if (uid < kLowest || uid > kHighest) return std::nullopt;
  const auto id = static_cast<std::uint32_t>(uid);
  // After the cast -1 and 4294967295 are the same value, so one comparison catches both.
  if (id == kUnchanged) return std::nullopt;
  return id;
}

Result<void> GrantWriteAccess(sys::Files& files, GroupMembers& groups,
                              const Result<ReachedDirectory>& directory, std::string_view dirPath,
                              const Result<std::int64_t>& uid) {
  // When both the lookup and the directory failed, the lookup's error is the one reported.
  if (!uid) return fail(uid.error());
  const std::optional<std::uint32_t> id = systemUserId(*uid);
  if (!id) return fail(PathOpError::make("chown", dirPath, SysError::make(errc::kInvalidArgument)));
  if (!directory) return fail(PathOpError::make("chown", dirPath, directory.error()));
  if (!directory->made) {
    // The leftover rule is asked only after a refusal, and can still let the change go on.
    if (ErrorRef refused =
            directoryRefusal(directory->control, directory->facts.status.owner, id, Use::kHandOver, dirPath);
        refused && !emptyLeftoverMayGo(files, groups, *directory, *id)) {
      return fail(formatError("can't create dir %s: %w", dirPath, refused));
    }
  }
  if (Result<void> changed = files.changeOwner(directory->handle, *id); !changed) {
    return fail(PathOpError::make("chown", dirPath, changed.error()));
  }
  return {};
}

}  // namespace fshelper
