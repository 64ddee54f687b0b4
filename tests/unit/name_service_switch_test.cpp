// The sources that nsswitch.conf names for the databases that grant
// groups, and the userdb drop-ins' names.
#include "accounts/name_service_switch.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "accounts/userdb.h"

namespace fshelper {
namespace {

TEST(NameServiceSwitch, SourcesOfTheDatabasesThatGrantGroups) {
  struct Case {
    std::string_view text;
    bool compat;
    bool systemd;
    std::vector<std::string_view> unread;
  };
  const Case cases[] = {
      {"passwd: files\ngroup: files\n", false, false, {}},
      {"passwd:         files systemd\ngroup:          files systemd\nhosts: files dns\nnetgroup: nis\n",
       false,
       true,
       {}},
      // Any line of the four databases counts, in any case.
      {"passwd: files\ngroup: files sss\n", false, false, {"sss"}},
      {"passwd: files ldap\ngroup: files\n", false, false, {"ldap"}},
      {"passwd: files\ngroup: files\ninitgroups: files winbind\n", false, false, {"winbind"}},
      {"passwd: files\ngroup: files\ngshadow: files nis\n", false, false, {"nis"}},
      {"passwd: files\nGROUP: files sss\n", false, false, {"sss"}},
      {"passwd: files\ngroup: sss\ngroup: files\n", false, false, {"sss"}},
      // Actions in brackets name no source; a name may touch its bracket.
      {"passwd: files\ngroup: files [NOTFOUND=return] ldap[!UNAVAIL=return]\n", false, false, {"ldap"}},
      {"passwd: files\ngroup: files [SUCCESS=merge\n", false, false, {}},
      // Leading white space, no colon, a colon without a space.
      {"  passwd files\n\tgroup:files   systemd\n", false, true, {}},
      // A comment line names no database; after sources, later C libraries
      // read a comment's words as sources.
      {"passwd: files\n#group: ldap\ngroup: files\n", false, false, {}},
      {"passwd: files\ngroup: files # was ldap\n", false, false, {"was", "ldap"}},
      // A database without a line is read from compat and files.
      {"group: files\n", true, false, {}},
      {"passwd: files\n", true, false, {}},
      {"", true, false, {}},
      {"passwd: compat\ngroup: compat\n", true, false, {}},
      // A name alone is no line; an empty list is one.
      {"passwd\ngroup\n", true, false, {}},
      {"passwd:\ngroup:\n", false, false, {}},
      // Other databases do not matter.
      {"passwd: files\ngroup: files\nhosts: files mdns4 dns\nsudoers: ldap\n", false, false, {}},
      {"passwd: files sss ldap\ngroup: files altfiles sss\n", false, false, {"sss", "ldap", "altfiles"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    const NameServiceSources sources = nameServiceSources(c.text);
    EXPECT_EQ(sources.compat, c.compat);
    EXPECT_EQ(sources.systemd, c.systemd);
    EXPECT_EQ(sources.unread, c.unread);
  }
  EXPECT_TRUE(defaultNameServiceSources().compat);
  EXPECT_TRUE(defaultNameServiceSources().unread.empty());
}

TEST(NameServiceSwitch, UserdbDropInsAndServicesByName) {
  const auto membership = userdbMembership("alice:team.membership");
  ASSERT_TRUE(membership);
  EXPECT_EQ(membership->user, "alice");
  EXPECT_EQ(membership->group, "team");
  const auto split = userdbMembership("a:b:c.membership");
  ASSERT_TRUE(split);
  EXPECT_EQ(split->user, "a");
  EXPECT_EQ(split->group, "b:c");
  for (const std::string_view other :
       {"alice.membership", "alice:team.membership~", "alice:team", "README"}) {
    EXPECT_FALSE(userdbMembership(other)) << other;
  }
  EXPECT_TRUE(isUserdbRecord("alice.user"));
  EXPECT_TRUE(isUserdbRecord("5000.group"));
  EXPECT_FALSE(isUserdbRecord("alice:team.membership"));

  EXPECT_EQ(userdbService("io.systemd.Multiplexer"), UserdbService::kCovered);
  EXPECT_EQ(userdbService("io.systemd.DropIn"), UserdbService::kCovered);
  EXPECT_EQ(userdbService("io.systemd.NameServiceSwitch"), UserdbService::kCovered);
  EXPECT_EQ(userdbService("io.systemd.DynamicUser"), UserdbService::kDynamicUsers);
  EXPECT_EQ(userdbService("io.systemd.Home"), UserdbService::kUnread);
  EXPECT_EQ(userdbService("io.systemd.Machine"), UserdbService::kUnread);
}

}  // namespace
}  // namespace fshelper
