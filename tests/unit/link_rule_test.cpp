// The rule by which the directory walk follows a symbolic link: everyone
// who could have put the link where it is, other than root and the running
// user, must own the directory it leads to.
#include "fs/link_rule.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace fshelper {
namespace {

constexpr std::uint32_t kRoot = 0;
constexpr std::uint32_t kAlice = 4242;
constexpr std::uint32_t kBob = 4343;
constexpr std::uint32_t kStaff = 50;

// What the walk makes of the link: "followed", or the refusal's text after
// "not following symbolic link L: ".
std::string verdict(const LinkPlace& place, std::uint32_t targetOwner, std::uint32_t runningUser) {
  const std::string prefix = "not following symbolic link L: ";
  ErrorRef refused = refusalByPlace(place, runningUser, "L");
  if (!refused && targetDecides(place, runningUser)) {
    refused = refusalByTarget(place, targetOwner, runningUser, "L");
  }
  if (!refused) return "followed";
  const std::string text(refused->text());
  return text.starts_with(prefix) ? text.substr(prefix.size()) : "unexpected text: " + text;
}

TEST(LinkRule, EveryoneWhoCouldHavePlacedTheLinkMustOwnWhereItLeads) {
  const std::string ownedByAlice = "it is owned by uid 4242 and leads to a directory owned by uid ";
  const std::string movableByAlice =
      "it lies in a directory owned by uid 4242, who may move it, and leads to a "
      "directory owned by uid ";
  struct Case {
    LinkPlace place;
    std::uint32_t targetOwner;
    std::uint32_t runningUser;
    std::string verdict;
  };
  const Case cases[] = {
      // An administrator's link in root's own directory leads anywhere.
      {{kRoot, kRoot, kRoot, 0755}, kRoot, kRoot, "followed"},
      {{kRoot, kRoot, kRoot, 0755}, kAlice, kRoot, "followed"},
      // Root's link in a user's directory: the user may have moved it there.
      {{kRoot, kAlice, kAlice, 0755}, kRoot, kRoot, movableByAlice + "0"},
      {{kRoot, kAlice, kAlice, 0755}, kBob, kRoot, movableByAlice + "4343"},
      {{kRoot, kAlice, kAlice, 0700}, kAlice, kRoot, "followed"},
      // A user's link, in the user's directory or in root's.
      {{kAlice, kAlice, kAlice, 0755}, kRoot, kRoot, ownedByAlice + "0"},
      {{kAlice, kAlice, kAlice, 0755}, kAlice, kRoot, "followed"},
      {{kAlice, kRoot, kRoot, 0755}, kAlice, kRoot, "followed"},
      {{kAlice, kRoot, kRoot, 0755}, kRoot, kRoot, ownedByAlice + "0"},
      // Another user's link in alice's directory answers to both of them.
      {{kBob, kAlice, kAlice, 0755}, kBob, kRoot, movableByAlice + "4343"},
      {{kBob, kAlice, kAlice, 0755},
       kAlice,
       kRoot,
       "it is owned by uid 4343 and leads to a directory owned by uid 4242"},
      // Anyone, or any member of a group, may rename entries here.
      {{kRoot, kRoot, kRoot, 0777},
       kRoot,
       kRoot,
       "it lies in a directory that everyone may write, so anyone may have put it there"},
      {{kAlice, kAlice, kAlice, 0757},
       kAlice,
       kRoot,
       "it lies in a directory that everyone may write, so anyone may have put it there"},
      {{kRoot, kRoot, kStaff, 0775},
       kRoot,
       kRoot,
       "it lies in a directory that group 50 may write, so any member of that group may have put it there"},
      // The sticky bit limits renaming to the owners of the link and of the
      // directory; in a world-writable one the kernel's rule holds as well.
      {{kBob, kRoot, kRoot, 01777},
       kBob,
       kRoot,
       "it is owned by uid 4343 and lies in a sticky world-writable directory owned by uid 0, where only the "
       "links of the directory's owner or of the running user are followed"},
      {{kRoot, kRoot, kRoot, 01777}, kAlice, kRoot, "followed"},
      {{kAlice, kAlice, kAlice, 01777}, kAlice, kRoot, "followed"},
      {{kAlice, kAlice, kAlice, 01777}, kRoot, kRoot, ownedByAlice + "0"},
      {{kBob, kRoot, kStaff, 01775}, kBob, kRoot, "followed"},
      {{kBob, kRoot, kStaff, 01775},
       kRoot,
       kRoot,
       "it is owned by uid 4343 and leads to a directory owned by uid 0"},
      // A process running as alice trusts alice, not root's directories'
      // other residents.
      {{kAlice, kAlice, kAlice, 0755}, kRoot, kAlice, "followed"},
      {{kAlice, kBob, kBob, 0755},
       kAlice,
       kAlice,
       "it lies in a directory owned by uid 4343, who may move it, and leads to a directory owned by uid "
       "4242"},
      {{kBob, kRoot, kRoot, 01777},
       kBob,
       kAlice,
       "it is owned by uid 4343 and lies in a sticky world-writable directory owned by uid 0, where only the "
       "links of the directory's owner or of the running user are followed"},
      {{kAlice, kRoot, kRoot, 01777}, kRoot, kAlice, "followed"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(verdict(c.place, c.targetOwner, c.runningUser), c.verdict)
        << "link of " << c.place.linkOwner << " in a directory of " << c.place.directoryOwner << " mode "
        << std::oct << c.place.directoryPermissions << std::dec << ", target of " << c.targetOwner
        << ", running as " << c.runningUser;
  }
}

}  // namespace
}  // namespace fshelper
