// Who a group's sources name: every /etc/group line that carries it, its
// gshadow lines and password, the userdb memberships, then the accounts.
#include "accounts/group_listing.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fshelper {
namespace {

constexpr std::uint32_t kTeam = 5001;

// Gives a braced list a type, so that it can stand in EXPECT_EQ, whose macro arguments cannot be a
// bare list with commas. The views rest on string literals, which outlive them.
std::vector<std::string_view> names(std::initializer_list<std::string_view> list) { return list; }

TEST(GroupListing, EveryLineThatCarriesTheGroupNamesMembers) {
  struct Case {
    const char* what;
    std::string_view groupFile;
    bool named;
    std::vector<std::string_view> names;
  };
  // Lines are chosen by their parsed gid, not by name, and the members of all matching lines are
  // merged: bob's line comes first, yet alice, bob is expected. The overflowing id is 4294967296 +
  // 5001, which would match the team if it wrapped to 32 bits.
  const Case cases[] = {
      {"two names for one gid", "team:x:5001:bob\nteam2:x:5001:alice\n", true, names({"alice", "bob"})},
      {"an earlier line's gid with leading space", "old:x: 5001:alice\nteam:x:5001:\n", true,
       names({"alice"})},
      {"a signed gid", "team:x:+5001:alice\n", true, names({"alice"})},
      {"leading zeros", "team:x:05001:alice\n", true, names({"alice"})},
      {"a comment line of a group's shape, which a login reads", "#team:x:5001:alice\n", true,
       names({"alice"})},
      {"a line with leading white space", "  team:x:5001:alice\n", true, names({"alice"})},
      {"members with spaces", "team:x:5001: alice , bob\n", true, names({"alice ", "bob"})},
      {"a last line without a line feed", "root:x:0:\nteam:x:5001:alice", true, names({"alice"})},
      {"another gid", "team:x:5002:alice\nbroken\n", false, {}},
      {"an id that overflows is another id", "team:x:4294972297:alice\n", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const GroupListing listing = listGroup(c.groupFile, std::nullopt, {}, kTeam);
    EXPECT_EQ(listing.named, c.named);
    // The password field of the matching lines is x, which does not count as a usable password.
    EXPECT_FALSE(listing.password);
    EXPECT_EQ(listing.names, c.names);
  }
}

TEST(GroupListing, GroupShadowAddsMembersAdministratorsAndPasswords) {
  struct Case {
    const char* what;
    std::string_view groupFile;
    // Nothing means there is no gshadow at all, as opposed to one without a line for the group.
    std::optional<std::string_view> groupShadow;
    bool password;
    std::vector<std::string_view> names;
  };
  const std::string_view team = "team:x:5001:alice\n";
  // A gshadow line holds no gid, so it is matched by the names that the gid has in the group file.
  // A locked password does not void its line: one with ! still adds its administrators and
  // members.
  const Case cases[] = {
      {"members and administrators", team, "team:!:carol:dave\n", false, names({"alice", "carol", "dave"})},
      {"every line of the name", team, "team:!::dave\nteam:!::erin\n", false,
       names({"alice", "dave", "erin"})},
      {"another group's line", team, "other:!:carol:dave\n", false, names({"alice"})},
      {"a comment line", team, "#team:$6$s$h:carol:dave\n", false, names({"alice"})},
      {"a usable password", team, "team:$6$salt$hash::\n", true, names({"alice"})},
      {"locked passwords", team, "team:!$6$salt$hash::\nteam:*::\nteam:::\n", false, names({"alice"})},
      // The group line's password counts only where gshadow has no line
      // of that name.
      {"the group line's password, no gshadow", "team:$6$salt$hash:5001:\n", std::nullopt, true, {}},
      {"the group line's password, gshadow without the name",
       "team:$6$salt$hash:5001:\n",
       "other:!::\n",
       true,
       {}},
      {"the group line's password, gshadow locks it", "team:$6$salt$hash:5001:\n", "team:!::\n", false, {}},
      {"the placeholder x", "team:x:5001:\n", std::nullopt, false, {}},
      {"a comment line's password, which no lookup finds",
       "#team:$6$salt$hash:5001:\n",
       std::nullopt,
       false,
       {}},
      // A second name of the gid: its gshadow line counts too.
      {"a second name", "team:x:5001:\nteam2:x:5001:\n", "team2:$6$salt$hash:bob:\n", true, names({"bob"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const GroupListing listing = listGroup(c.groupFile, c.groupShadow, {}, kTeam);
    EXPECT_EQ(listing.password, c.password);
    EXPECT_EQ(listing.names, c.names);
  }
}

TEST(GroupListing, UserdbMembershipsCountByTheGroupsName) {
  // A file name reads as user, colon, group, then .membership. Both team and team2 carry 5001, so
  // alice and carol count; bob's group is another one, and README does not have this shape.
  const std::vector<std::string> files = {"alice:team.membership", "bob:other.membership",
                                          "carol:team2.membership", "README"};
  // The listing's names are views, so files is a local that outlives them and not a temporary in
  // the call.
  const GroupListing listing = listGroup("team:x:5001:\nteam2:x:5001:\n", std::nullopt, files, kTeam);
  EXPECT_EQ(listing.names, names({"alice", "carol"}));
}

TEST(GroupListing, AccountsByNameAndPrimaryGroup) {
  const GroupListing listing = listGroup("team:x:5001:alice,ghost\n", std::nullopt, {}, kTeam);
  // An account belongs by its name in the listing or by its primary gid: alice matches by name
  // with both her uids, dave by +5001, erin by neither. The line of frank adds no user but makes
  // compatLines true.
  GroupAccounts accounts(listing, kTeam);
  for (const std::string_view line : {
           "root:x:0:0:root:/root:/bin/sh",
           "alice:x:4242:4242::/home/alice:/bin/sh",
           "# carol:x:4444:5001::/:",  // a comment: no lookup reads it
           "  dave:x:4545:+5001",      // leading white space, four fields
           "erin:x:4646:4646::/:",
           "alice:x:4747:4242::/:",  // a second uid of the name
           "+frank:x:4848:5001::/:",
       }) {
    accounts.addLine(line);
  }
  EXPECT_EQ(accounts.users(), (std::vector<std::uint32_t>{4242, 4545, 4747}));
  EXPECT_EQ(accounts.unresolved(), "ghost");
  EXPECT_TRUE(accounts.compatLines());

  // The name alone resolves ghost, as the primary gid 100 is not the team's. The answer of
  // unresolved covers the lines added so far, so it is final only after the last one.
  accounts.addLine("ghost:x:4949:100::/:");
  EXPECT_EQ(accounts.unresolved(), std::nullopt);
  // A + or - counts as the first character after leading blanks, not inside the members field.
  EXPECT_TRUE(holdsCompatLines("root:x:0:\n -team\n"));
  EXPECT_FALSE(holdsCompatLines("root:x:0:\nteam:x:5001:+alice\n"));
}

}  // namespace
}  // namespace fshelper
