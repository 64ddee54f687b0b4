/*
 * Cuts a trimmed line into views, tests them, and copies text into an account only once every test
 * has passed.
 */
#include "accounts/account_line.h"

#include <algorithm>
#include <array>

#include "accounts/parse_decimal_int.h"
#include "text/trim.h"

namespace fshelper {

namespace {

constexpr std::size_t kFieldCount = 7;

}  // namespace

std::optional<UserAccount> matchAccountLine(std::string_view line, int fieldNumber, std::string_view text) {
  line = trimWhiteSpace(line);
  if (line.empty() || line.front() == '#') return std::nullopt;
  // With six colons certain, each find in the loop below succeeds; on npos, colon + 1 would wrap
  // to 0 and remove nothing.
  if (std::count(line.begin(), line.end(), ':') < static_cast<std::ptrdiff_t>(kFieldCount - 1)) {
    return std::nullopt;
  }

  std::array<std::string_view, kFieldCount> fields;
  for (std::size_t i = 0; i + 1 < kFieldCount; ++i) {
    const std::size_t colon = line.find(':');
    fields[i] = line.substr(0, colon);
    line.remove_prefix(colon + 1);
  }
  fields[kFieldCount - 1] = line;

  if (fieldNumber < 1 || fieldNumber > static_cast<int>(kFieldCount)) return std::nullopt;
  // The comparison is of text, not value: a user id written "007" is not found by "7".
  if (fields[static_cast<std::size_t>(fieldNumber - 1)] != text) return std::nullopt;

  const std::string_view login = fields[0];
  // '+' and '-' lines are directives of the network-information service,
  // not accounts.
  if (login.empty() || login.front() == '+' || login.front() == '-') return std::nullopt;
  // The numbers are only checked; the account keeps the ids as they are written.
  if (!parseDecimalInt(fields[2]) || !parseDecimalInt(fields[3])) return std::nullopt;

  const std::string_view comment = fields[4];
  // The full name ends at the comment's first comma: "Ann Lee,Room 5" gives "Ann Lee".
  return UserAccount{
      .UserId = std::string(fields[2]),
      .GroupId = std::string(fields[3]),
      .LoginName = std::string(login),
      .FullName = std::string(comment.substr(0, comment.find(','))),
      .HomeDirectory = std::string(fields[5]),
  };
}

}  // namespace fshelper
