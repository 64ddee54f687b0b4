#include "accounts/current_account.h"

#include <charconv>
#include <cstdint>
#include <string>

#include "accounts/account_file.h"
#include "accounts/account_line.h"
#include "platform/process.h"

namespace fshelper {

namespace {

std::string decimalText(std::uint32_t value) {
  char digits[16];
  return std::string(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

}  // namespace

std::optional<UserAccount> accountOfProcess(std::string_view accountFilePath) {
  std::string userId = decimalText(sys::realUserId());
  // An unreadable file is not this step's to report: the search by login
  // name that follows meets it again and says so.
  if (Result<std::optional<UserAccount>> found = searchAccountFile(accountFilePath, kUserIdField, userId);
      found && found->has_value()) {
    return std::move(*found);
  }

  UserAccount built{
      .UserId = std::move(userId),
      .GroupId = decimalText(sys::realGroupId()),
      .LoginName = std::string(sys::environmentVariable("USER")),
      .FullName = {},
      .HomeDirectory = std::string(sys::environmentVariable("HOME")),
  };
  if (built.LoginName.empty() || built.HomeDirectory.empty()) return std::nullopt;
  return built;
}

}  // namespace fshelper
