// Who is in a group: members by login name in the group file, and the
// accounts whose primary group it is.
#include "accounts/group_members.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "scratch_dir.h"

namespace fshelper {
namespace {

constexpr std::string_view kGroupFile =
    "# comment\n"
    "root:x:0:\n"
    "team:x:5000:alice, bob,,ghost\n"
    "\n"
    "broken line\n"
    "team-again:x:5000:carol\n"
    "solo:x:4242:\n"
    "bad:x:notanumber:alice\n";

constexpr std::string_view kAccountFile =
    "root:x:0:0:root:/root:/bin/sh\n"
    "alice:x:4242:4242::/home/alice:/bin/sh\n"
    "bob:x:4343:4343::/home/bob:/bin/sh\n"
    "carol:x:4444:5000::/home/carol:/bin/sh\n"
    "odd:x:-1:5000::/:/bin/sh\n";

TEST(GroupMembers, MembersByNameAndByPrimaryGroup) {
  struct Case {
    std::uint32_t gid;
    std::optional<std::vector<std::uint32_t>> users;
  };
  const Case cases[] = {
      // The first line for the group counts; a listed name without an
      // account adds no one; carol is in by her primary group.
      {5000, std::vector<std::uint32_t>{4242, 4343, 4444}},
      {4242, std::vector<std::uint32_t>{4242}},
      {0, std::vector<std::uint32_t>{0}},
      // A group the file does not list: anyone may be in it.
      {7, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto names = groupMemberNames(kGroupFile, c.gid);
    ASSERT_EQ(names.has_value(), c.users.has_value()) << c.gid;
    if (names) {
      EXPECT_EQ(usersOfGroup(kAccountFile, *names, c.gid), *c.users) << c.gid;
    }
  }
}

TEST(GroupMembers, FilesAreReadOnceAndAnUnreadableOneCountsAsAnyone) {
  const test::ScratchDir scratch;
  const std::string groups = scratch.path() + "/group";
  const std::string accounts = scratch.path() + "/passwd";
  std::ofstream(groups) << kGroupFile;
  std::ofstream(accounts) << kAccountFile;
  AccountFileGroups fromFiles(groups, accounts);
  const std::vector<std::uint32_t>* team = fromFiles.usersIn(5000);
  ASSERT_NE(team, nullptr);
  EXPECT_EQ(*team, (std::vector<std::uint32_t>{4242, 4343, 4444}));
  // Read once: a later change of the file is not seen within the run.
  std::ofstream(groups) << "other:x:5001:alice\n";
  EXPECT_EQ(fromFiles.usersIn(5001), nullptr);

  const std::string none = scratch.path() + "/none";
  AccountFileGroups missing(none, accounts);
  EXPECT_EQ(missing.usersIn(0), nullptr);
}

}  // namespace
}  // namespace fshelper
