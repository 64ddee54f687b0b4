// What honest users arrange keeps working under the rule of who controls a
// place: a group counts through its members other than the directory's
// owner, an access ACL through those it lets write, and the arrangements
// that administrators and users make every day go on as before.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "ensure_attack.h"

namespace fshelper::e2e {
namespace {

TEST_F(EnsureAttack, AGroupCountsThroughItsMembersOtherThanTheOwner) {
  // Alice's link in a directory of hers that its group may write, to
  // another directory of hers: on a system of private groups and umask 002
  // every directory of hers looks like this. In a run that gives to nobody:
  // one that gives to alice follows a link into her own directory wherever
  // it lies (ensure_own_links_test.cpp).
  struct Case {
    gid_t group;
    // Empty when the link is followed.
    std::string whoElse;
  };
  const Case cases[] = {
      {kAlice, ""},  // her private group, nobody else in it
      {10, ""},      // wheel: root alone
      {kTeam, "bob, a member"},
      {kBob, "bob, whose primary group it is"},
      {7777, "a group not found, so anyone"},
  };
  makeDirectory(home_ + "/www", kAlice, 0775);
  for (const Case& c : cases) {
    const std::string directory = home_ + "/g" + std::to_string(c.group);
    SCOPED_TRACE(directory + (c.whoElse.empty() ? "" : ": " + c.whoElse));
    makeDirectory(directory, kAlice, 02775, c.group);
    ASSERT_TRUE(
        asAlice([&] { return symlink((home_ + "/www").c_str(), (directory + "/site").c_str()) == 0; }));
    const std::string made = directory + "/site/new" + std::to_string(c.group);
    const Outcome outcome = ensure({"-path", made}, asRoot());
    if (c.whoElse.empty()) {
      expectSuccess(outcome);
      EXPECT_TRUE(exists(home_ + "/www/new" + std::to_string(c.group)));
    } else {
      expectFailure(outcome, "can't create dir " + made + ": not following symbolic link " + directory +
                                 "/site: it lies in a directory that group " + std::to_string(c.group) +
                                 " may write, so any member of that group may have put it there");
      EXPECT_FALSE(exists(home_ + "/www/new" + std::to_string(c.group)));
    }
  }
}

TEST_F(EnsureAttack, AnAccessAclCountsThoseItLetsWrite) {
  // Root's directories with an ACL that lets wheel (root alone) write, and
  // one that lets bob write: root's link and root's directory in each.
  makeDirectory("byWheel", 0, 0755);
  FSHELPER_SKIP_IF(setAccessAcl(path("byWheel"), {{AclEntry::Kind::kGroup, 10}})
                       ? ""
                       : errnoText("the scratch tmpfs takes no access ACL"));
  makeDirectory("byBob", 0, 0755);
  ASSERT_TRUE(setAccessAcl(path("byBob"), {{AclEntry::Kind::kUser, kBob}}));
  for (const char* dir : {"byWheel", "byBob"}) {
    ASSERT_TRUE(plantLink(path("rootdir"), path(std::string(dir) + "/shared"), 0));
    makeDirectory(std::string(dir) + "/sys", 0, 0755);
  }
  // The group bits show the ACL's mask, which lets group 0 write.
  ASSERT_EQ(statusOf(path("byWheel")).st_mode & 070, 070u);

  expectSuccess(ensure({"-path", path("byWheel/shared"), "-username", "alice"}, asRoot()));
  EXPECT_EQ(ownerOf(path("rootdir")), kAlice);
  ASSERT_EQ(chown(path("rootdir").c_str(), 0, 0), 0);
  expectSuccess(ensure({"-path", path("byWheel/sys"), "-username", "alice"}, asRoot()));
  EXPECT_EQ(ownerOf(path("byWheel/sys")), kAlice);

  expectFailure(ensure({"-path", path("byBob/shared"), "-username", "alice"}, asRoot()),
                "can't create dir " + path("byBob/shared") + ": not following symbolic link " +
                    path("byBob/shared") + ": the access ACL of " + path("byBob") +
                    " lets uid 4343 write there, and it leads to a directory owned by uid 0");
  expectFailure(ensure({"-path", path("byBob/sys"), "-username", "alice"}, asRoot()),
                "can't create dir " + path("byBob/sys") + ": not using directory " + path("byBob/sys") +
                    ": it is owned by uid 0 and the access ACL of " + path("byBob") +
                    " lets uid 4343 put it there");
  EXPECT_EQ(ownerOf(path("rootdir")), 0u);
  EXPECT_EQ(ownerOf(path("byBob/sys")), 0u);
}

TEST_F(EnsureAttack, EverydayArrangementsKeepWorking) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string dirPath;
    const char* userName;
    // The directory that the user gets.
    std::string given;
    uid_t user;
  };
  const Case cases[] = {
      {"alice's link to her own directory inside root's tree",
       [&] {
         makeDirectory("data", 0, 0755);
         makeDirectory("data/alice", kAlice, 0755);
         ASSERT_TRUE(plantLink(path("data/alice"), home_ + "/data", kAlice));
       },
       home_ + "/data/new", "alice", path("data/alice/new"), kAlice},
      {"bob's own directory in a sticky world-writable directory, for bob",
       [&] {
         makeDirectory("tmp", 0, 01777);
         makeDirectory("tmp/bob", kBob, 0700);
       },
       path("tmp/bob"), "bob", path("tmp/bob"), kBob},
      {"alice's own directory in a directory that her group may write",
       [&] {
         makeDirectory("team", 0, 02775, kTeam);
         makeDirectory("team/alice", kAlice, 0755);
       },
       path("team/alice/inbox"), "alice", path("team/alice/inbox"), kAlice},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    expectSuccess(ensure({"-path", c.dirPath, "-username", c.userName}, asRoot()));
    EXPECT_EQ(ownerOf(c.given), c.user);
  }
}

}  // namespace
}  // namespace fshelper::e2e
