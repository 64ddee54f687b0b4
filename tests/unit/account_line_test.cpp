#include "accounts/account_line.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

#include "text/quote.h"

namespace fshelper {
namespace {

using namespace std::string_view_literals;

struct Case {
  std::string_view line;
  int fieldNumber;
  std::string_view text;
  std::optional<UserAccount> account;
};

UserAccount account(std::string_view uid, std::string_view gid, std::string_view login,
                    std::string_view fullName, std::string_view home) {
  return {std::string(uid), std::string(gid), std::string(login), std::string(fullName), std::string(home)};
}

const Case kCases[] = {
    {"root:x:0:0:root:/root:/bin/bash", 1, "root", account("0", "0", "root", "root", "/root")},
    {"root:x:0:0:root:/root:/bin/bash", 3, "0", account("0", "0", "root", "root", "/root")},
    // Fields compare byte for byte: no case folding, no trimming of the text.
    {"root:x:0:0:root:/root:/bin/bash", 1, "Root", std::nullopt},
    {"root:x:0:0:root:/root:/bin/bash", 1, "root ", std::nullopt},
    {"root:x:0:0:root:/root:/bin/bash", 3, "00", std::nullopt},
    {"root :x:0:0::/root:", 1, "root", std::nullopt},
    // Exactly six colons suffice; the seventh field takes the rest, colons and all.
    {"a:x:1:2:c:/h:", 1, "a", account("1", "2", "a", "c", "/h")},
    {"a:x:1:2::/h:/bin/sh -c 'x:y'", 1, "a", account("1", "2", "a", "", "/h")},
    {"a:x:1:2::/h", 1, "a", std::nullopt},
    // The full name ends at the first comma.
    {"a:x:1:2:Ann Lee,Room 5,555-1234:/h:", 1, "a", account("1", "2", "a", "Ann Lee", "/h")},
    {"a:x:1:2:,Room 5:/h:", 1, "a", account("1", "2", "a", "", "/h")},
    // Ids stay as written.
    {"a:x:+5:-2::/h:", 1, "a", account("+5", "-2", "a", "", "/h")},
    {"a:x:005:2::/h:", 3, "005", account("005", "2", "a", "", "/h")},
    // Invalid logins and ids.
    {":x:1:2::/h:", 3, "1", std::nullopt},
    {"+a:x:1:2::/h:", 1, "+a", std::nullopt},
    {"-a:x:1:2::/h:", 1, "-a", std::nullopt},
    {"a:x:1a:2::/h:", 1, "a", std::nullopt},
    {"a:x:1:0x2::/h:", 1, "a", std::nullopt},
    {"a:x::2::/h:", 1, "a", std::nullopt},
    {"a:x:9223372036854775808:2::/h:", 1, "a", std::nullopt},
    {"a:x:1:-9223372036854775809::/h:", 1, "a", std::nullopt},
    // White space around the line, ASCII and Unicode, does not count; inside it does.
    {" \t a:x:1:2::/h: \r", 1, "a", account("1", "2", "a", "", "/h")},
    {"\xC2\xA0\xE3\x80\x80"
     "a:x:1:2::/h:/bin/sh\xE3\x80\x80",
     1, "a", account("1", "2", "a", "", "/h")},
    {"a:x: 1:2::/h:", 1, "a", std::nullopt},
    // Comments and blank lines, also after trimming.
    {"#a:x:1:2::/h:", 1, "#a", std::nullopt},
    {"  #a:x:1:2::/h:", 1, "#a", std::nullopt},
    {"", 1, "", std::nullopt},
    {" \xE3\x80\x80 ", 1, "", std::nullopt},
};

TEST(MatchAccountLine, AppliesTheFieldRulesInOrder) {
  for (const Case& c : kCases) {
    EXPECT_EQ(matchAccountLine(c.line, c.fieldNumber, c.text), c.account)
        << quote(c.line) << " field " << c.fieldNumber << " = " << quote(c.text);
  }
}

}  // namespace
}  // namespace fshelper
