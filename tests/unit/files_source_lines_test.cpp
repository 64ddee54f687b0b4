// The lines of /etc/group, /etc/passwd and /etc/gshadow read as the C
// library reads them when it grants groups.
#include "accounts/files_source_lines.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fshelper {
namespace {

using namespace std::string_view_literals;

TEST(FilesSourceLines, GroupLinesAndTheirIds) {
  struct Case {
    std::string_view line;
    // The gid and the members field; nothing for a line that does not parse.
    std::optional<std::uint32_t> gid;
    std::string_view members = "";
  };
  const Case cases[] = {
      {"team:x:5000:alice,bob", 5000, "alice,bob"},
      // strtoul's rules: leading white space, a sign, leading zeros.
      {"team:x: 5001:alice", 5001, "alice"},
      {"team:x:\t+5001:alice", 5001, "alice"},
      {"team:x:05001:alice", 5001, "alice"},
      // Beyond the largest id, and negative, it is the largest id.
      {"team:x:4294967295:a", 4294967295u, "a"},
      {"team:x:4294967296:a", 4294967295u, "a"},
      {"team:x:99999999999999999999999:a", 4294967295u, "a"},
      {"team:x:-1:a", 4294967295u, "a"},
      {"team:x:-0:a", 0u, "a"},
      // The id ends at ':' or the end of the line, nothing else.
      {"team:x:5000", 5000, ""},
      {"team:x:5000 :a", std::nullopt},
      {"team:x:50x0:a", std::nullopt},
      {"team:x::a", std::nullopt},
      {"team:x:+:a", std::nullopt},
      {"team:x", std::nullopt},
      {"team", std::nullopt},
      // Further colons belong to the members.
      {"team:x:5000:alice:bob", 5000, "alice:bob"},
      // The line ends at a NUL byte.
      {"team:x:5000:alice\0bob"sv, 5000, "alice"},
      {"team:x:50\0"
       "00:alice"sv,
       50, ""},
      // A comment line of a group's shape parses: a login reads it.
      {"#team:x:5000:bob", 5000, "bob"},
      // The compat source's lines may leave out the gid or all after the name.
      {"+team:x::bob", 0u, "bob"},
      {"+team", 0u, ""},
      {"-team:", 0u, ""},
      {"+team:x", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.line));
    const std::optional<GroupEntry> entry = parseGroupEntry(c.line);
    ASSERT_EQ(entry.has_value(), c.gid.has_value());
    if (!entry) continue;
    EXPECT_EQ(entry->gid, *c.gid);
    EXPECT_EQ(entry->members, c.members);
  }
}

TEST(FilesSourceLines, PasswdLinesGiveNameUidAndPrimaryGid) {
  struct Case {
    std::string_view line;
    std::optional<PasswdEntry> entry;
  };
  const Case cases[] = {
      {"alice:x:4242:5000:Alice:/home/alice:/bin/sh", PasswdEntry{"alice", 4242, 5000}},
      // Four fields are enough.
      {"alice:x:4242:5000", PasswdEntry{"alice", 4242, 5000}},
      {"alice:x: 4242:+05000:", PasswdEntry{"alice", 4242, 5000}},
      {"wide:x:4294967296:-2::/:", PasswdEntry{"wide", 4294967295u, 4294967295u}},
      {"alice:x:4242", std::nullopt},
      {"alice:x:4242:5000x:", std::nullopt},
      // No lookup returns the compat source's lines.
      {"+alice:x:4242:5000::/:", std::nullopt},
      {"-alice:x:4242:5000::/:", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.line));
    const std::optional<PasswdEntry> entry = parsePasswdEntry(c.line);
    ASSERT_EQ(entry.has_value(), c.entry.has_value());
    if (!entry) continue;
    EXPECT_EQ(entry->name, c.entry->name);
    EXPECT_EQ(entry->uid, c.entry->uid);
    EXPECT_EQ(entry->gid, c.entry->gid);
  }
}

TEST(FilesSourceLines, ListsSplitAtCommasWithLeadingWhiteSpaceDropped) {
  EXPECT_EQ(listedNames("alice, bob,,\tcarol , ,dave"),
            (std::vector<std::string_view>{"alice", "bob", "carol ", "dave"}));
  EXPECT_EQ(listedNames(""), std::vector<std::string_view>());

  const GroupShadowEntry entry = parseGroupShadowEntry("team:$6$salt$hash:root, carol:alice,bob:x");
  EXPECT_EQ(entry.name, "team");
  EXPECT_EQ(entry.password, "$6$salt$hash");
  EXPECT_EQ(listedNames(entry.administrators), (std::vector<std::string_view>{"root", "carol"}));
  EXPECT_EQ(listedNames(entry.members), (std::vector<std::string_view>{"alice", "bob:x"}));
}

TEST(FilesSourceLines, OnlyAHashLikePasswordIsUsable) {
  for (const std::string_view locked : {"", "!", "*", "!$6$salt$hash", "*LK*", "x"}) {
    EXPECT_FALSE(usableGroupPassword(locked)) << locked;
  }
  for (const std::string_view usable : {"$6$salt$hash", "abJnggxhB/yWI", "xx"}) {
    EXPECT_TRUE(usableGroupPassword(usable)) << usable;
  }
}

TEST(FilesSourceLines, LookupsPassOverBlankAndCommentLines) {
  for (const std::string_view line : {""sv, " \t"sv, "#team:x:5000:"sv, "  # note"sv, "\0team:x:5000:"sv}) {
    EXPECT_TRUE(passedOverByLookups(line)) << line;
  }
  for (const std::string_view line : {"team:x:5000:", "  team:x:5000:", "\xc2\xa0#team:x:5000:"}) {
    EXPECT_FALSE(passedOverByLookups(line)) << line;
  }
  EXPECT_EQ(withoutLeadingBlanks(" \t\v\f\r\nteam"), "team");
}

}  // namespace
}  // namespace fshelper
