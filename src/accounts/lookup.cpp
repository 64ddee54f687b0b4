/*
 * Finds an account by login name, trying the account already at hand before searching the account
 * file.
 */
#include "accounts/lookup.h"

#include "accounts/account_file.h"
#include "accounts/account_line.h"
#include "accounts/current_account.h"
#include "errors/login_not_found_error.h"

namespace fshelper {

Result<UserAccount> lookupAccountIn(const std::optional<UserAccount>& current,
                                    std::string_view accountFilePath, std::string_view loginName) {
  // A match here leaves the file unopened, so the lookup works even when the file cannot be read.
  if (current && current->LoginName == loginName) return *current;
  Result<std::optional<UserAccount>> found = searchAccountFile(accountFilePath, kLoginNameField, loginName);
  if (!found) return fail(found.error());
  std::optional<UserAccount>& account = *found;
  // The search succeeded but matched no line, which is a different error from a failed read.
  if (!account.has_value()) return fail(LoginNotFoundError::make(loginName));
  return std::move(*account);
}

Result<UserAccount> lookupAccount(std::string_view loginName) {
  return lookupAccountIn(accountOfProcess(kAccountFilePath), kAccountFilePath, loginName);
}

}  // namespace fshelper
