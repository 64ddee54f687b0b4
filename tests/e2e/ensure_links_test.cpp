// The symbolic links on the way of fs.ensureDirWritable, run by root for a
// user inside a tree that the user controls: a link is followed only when
// everyone other than root who could have put it where it is owns the
// directory it leads to; otherwise the walk takes links, "..", and the
// 40-link limit as the system does.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "ensure_attack.h"

namespace fshelper::e2e {
namespace {

constexpr gid_t kUnlistedGroup = 54321;

const std::string kMovableByAlice =
    "it lies in a directory owned by uid 4242, who may move it, and leads to a "
    "directory owned by uid ";

TEST_F(EnsureAttack, PlantedLinksOfTheUserAreNotFollowedIntoRootsDirectories) {
  struct Case {
    std::string link;
    std::string target;
    std::string dirPath;
    // The link as the refusal names it.
    std::string shown;
  };
  const std::string refused = ": it is owned by uid 4242 and leads to a directory owned by uid 0";
  const Case cases[] = {
      {"inbox", path("rootdir"), home_ + "/inbox", home_ + "/inbox"},
      {"a", path("empty"), home_ + "/a/b/c", home_ + "/a"},
      {"a", path("rootdir/b"), home_ + "/a/../inbox", home_ + "/a"},
      // A relative target, and one through a link of root's.
      {"up", "../..", home_ + "/up/empty/x", home_ + "/up"},
      // Nested: alice's link to her own link into root's directory.
      {"outer", home_ + "/inner", home_ + "/outer/x", home_ + "/inner"},
  };
  ASSERT_TRUE(asAlice([&] { return symlink(path("empty").c_str(), (home_ + "/inner").c_str()) == 0; }));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dirPath);
    const std::string link = home_ + "/" + c.link;
    ASSERT_TRUE(asAlice([&] { return symlink(c.target.c_str(), link.c_str()) == 0; }));
    expectFailure(ensure({"-path", c.dirPath, "-username", "alice"}, asRoot()),
                  "can't create dir " + c.dirPath + ": not following symbolic link " + c.shown + refused);
    ASSERT_EQ(unlink(link.c_str()), 0);
  }
  // Through the proc file system, whose links the walk does not follow.
  ASSERT_TRUE(asAlice([&] {
    return symlink(("/proc/self/root" + path("rootdir")).c_str(), (home_ + "/proc").c_str()) == 0;
  }));
  expectFailure(
      ensure({"-path", home_ + "/proc", "-username", "alice"}, asRoot()),
      "can't create dir " + home_ +
          "/proc: not following symbolic link /proc/self: it lies on the proc file system, whose links "
          "stand for what a process holds, not for a path");
  for (const char* dir : {"rootdir", "rootdir/b", "rootdir/b/c", "empty"})
    EXPECT_EQ(ownerOf(path(dir)), 0u) << dir;
  EXPECT_FALSE(exists(path("empty/b")));
  EXPECT_FALSE(exists(path("empty/x")));
  EXPECT_FALSE(exists(path("rootdir/inbox")));
}

TEST_F(EnsureAttack, LinksThatOthersCouldHavePlacedAnswerToThem) {
  // Root's links, as an administrator or a hosting panel leaves them in
  // home directories, moved by alice, also into a sticky world-writable
  // directory; bob's link in one; root's links where everyone or a group may
  // rename them.
  ASSERT_EQ(mkdir(path("srv/pub").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(path("bob").c_str(), 0755), 0);
  ASSERT_EQ(chown(path("bob").c_str(), kBob, kBob), 0);
  for (const char* dir : {"tmp", "open", "shared"}) ASSERT_EQ(mkdir(path(dir).c_str(), 0755), 0);
  ASSERT_EQ(chmod(path("tmp").c_str(), 01777), 0);
  ASSERT_EQ(chmod(path("open").c_str(), 0777), 0);
  // A group that the group file does not list: anyone may be in it.
  ASSERT_EQ(chown(path("shared").c_str(), 0, kUnlistedGroup), 0);
  ASSERT_EQ(chmod(path("shared").c_str(), 0775), 0);
  ASSERT_TRUE(asAlice([&] {
    return mkdir((home_ + "/docs").c_str(), 0755) == 0 && mkdir((home_ + "/pub").c_str(), 0755) == 0 &&
           mkdir((home_ + "/x").c_str(), 0755) == 0;
  }));
  struct Case {
    // Where root (or bob) put the link, its text, and where alice moved it.
    std::string planted;
    std::string text;
    std::string movedTo;
    std::string dirPath;
    std::string refusal;
  };
  const std::string inbox = home_ + "/inbox";
  const Case cases[] = {
      {home_ + "/shared", path("rootdir"), inbox, inbox, inbox + ": " + kMovableByAlice + "0"},
      // Onto a parent: nothing is made inside root's directory.
      {home_ + "/shared", path("empty"), home_ + "/a", home_ + "/a/b/c",
       home_ + "/a: " + kMovableByAlice + "0"},
      // A relative link leads elsewhere from its new place: ../pub was
      // alice's, and is now srv/pub, root's.
      {home_ + "/docs/pub", "../pub", inbox, inbox, inbox + ": " + kMovableByAlice + "0"},
      // From one of alice's directories to another.
      {home_ + "/x/shared", path("rootdir"), inbox, inbox + "/new", inbox + ": " + kMovableByAlice + "0"},
      // The kernel's rule for sticky world-writable directories: bob's link
      // there is not followed, even into bob's own directory.
      {path("tmp/x"), path("bob"), "", path("tmp/x"),
       path("tmp/x") + ": it is owned by uid 4343 and lies in a sticky world-writable directory owned by uid "
                       "0, where only "
                       "the links of the directory's owner or of the running user are followed"},
      // Root's link moved by alice from her home into a sticky
      // world-writable directory: anyone may have moved it there.
      {home_ + "/shared", path("rootdir"), path("tmp/y"), path("tmp/y"),
       path("tmp/y") + ": it lies in a directory that everyone may write, so anyone may have put it there"},
      {path("open/x"), path("rootdir"), "", path("open/x"),
       path("open/x") + ": it lies in a directory that everyone may write, so anyone may have put it there"},
      {path("shared/x"), path("rootdir"), "", path("shared/x/y"),
       path("shared/x") + ": it lies in a directory that group " + std::to_string(kUnlistedGroup) +
           " may write, so any member of that group may have put it there"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dirPath);
    ASSERT_TRUE(plantLink(c.text, c.planted, c.planted.starts_with(path("tmp")) ? kBob : 0));
    const std::string link = c.movedTo.empty() ? c.planted : c.movedTo;
    if (!c.movedTo.empty()) {
      ASSERT_TRUE(asAlice([&] { return rename(c.planted.c_str(), link.c_str()) == 0; }));
    }
    expectFailure(ensure({"-path", c.dirPath, "-username", "alice"}, asRoot()),
                  "can't create dir " + c.dirPath + ": not following symbolic link " + c.refusal);
    ASSERT_EQ(unlink(link.c_str()), 0);
  }
  for (const char* dir : {"rootdir", "empty", "srv/pub"}) EXPECT_EQ(ownerOf(path(dir)), 0u) << dir;
  EXPECT_EQ(ownerOf(path("bob")), kBob);
  for (const char* made : {"empty/b", "rootdir/new", "rootdir/y"}) EXPECT_FALSE(exists(path(made))) << made;
}

TEST_F(EnsureAttack, LinksOfRootAndTheUsersOwnLinksAreFollowed) {
  // Root's link in alice's home could have been put there by alice: it
  // leads only into her own directories. From a directory of root's it
  // leads anywhere, and its target gets the user.
  ASSERT_TRUE(plantLink(path("rootdir"), home_ + "/byroot", 0));
  expectFailure(ensure({"-path", home_ + "/byroot", "-username", "alice"}, asRoot()),
                "can't create dir " + home_ + "/byroot: not following symbolic link " + home_ +
                    "/byroot: it lies in a directory owned by uid 4242, who may move it, and leads to a "
                    "directory owned by uid 0");
  EXPECT_EQ(ownerOf(path("rootdir")), 0u);
  ASSERT_TRUE(plantLink(path("rootdir"), path("byroot"), 0));
  expectSuccess(ensure({"-path", path("byroot"), "-username", "alice"}, asRoot()));
  EXPECT_EQ(ownerOf(path("rootdir")), kAlice);

  // Alice's links within her own tree, absolute and relative, chained.
  ASSERT_TRUE(asAlice([&] {
    return mkdir((home_ + "/real").c_str(), 0755) == 0 &&
           symlink((home_ + "/real").c_str(), (home_ + "/mine").c_str()) == 0 &&
           symlink("mine/../real", (home_ + "/again").c_str()) == 0;
  }));
  expectSuccess(ensure({"-path", home_ + "/mine/new", "-username", "alice"}, asRoot()));
  expectSuccess(ensure({"-path", home_ + "/again/newer/", "-username", "alice"}, asRoot()));
  for (const char* made : {"/real/new", "/real/newer"}) {
    EXPECT_EQ(ownerOf(home_ + made), kAlice) << made;
    EXPECT_EQ(statusOf(home_ + made).st_mode & 07777, 0755u) << made;
  }
  // A run by alice herself trusts root alone, as root's run does: her
  // links lead into her own directories only.
  const RunAs byAlice = asRoot().user(kAlice);
  expectSuccess(ensure({"-path", home_ + "/mine/hers"}, RunAs(byAlice)));
  EXPECT_EQ(ownerOf(home_ + "/real/hers"), kAlice);
  ASSERT_TRUE(asAlice([&] { return symlink(path("empty").c_str(), (home_ + "/out").c_str()) == 0; }));
  expectFailure(ensure({"-path", home_ + "/out"}, RunAs(byAlice)),
                "can't create dir " + home_ + "/out: not following symbolic link " + home_ +
                    "/out: it is owned by uid 4242 and leads to a directory owned by uid 0");
}

TEST_F(EnsureAttack, WhatWorkedWithoutOthersLinksStillWorks) {
  // An administrator's links in a directory of root's, absolute and
  // relative: the target changes owner.
  ASSERT_EQ(mkdir(path("links").c_str(), 0755), 0);
  ASSERT_TRUE(plantLink(path("rootdir"), path("links/shared"), 0));
  ASSERT_TRUE(plantLink("../empty", path("links/relative"), 0));
  for (const char* link : {"links/shared", "links/relative"}) {
    expectSuccess(ensure({"-path", path(link), "-username", "alice"}, asRoot()));
  }
  EXPECT_EQ(ownerOf(path("rootdir")), kAlice);
  EXPECT_EQ(ownerOf(path("empty")), kAlice);

  // Root's link in alice's home into her own tree.
  ASSERT_TRUE(asAlice([&] { return mkdir((home_ + "/public").c_str(), 0755) == 0; }));
  ASSERT_TRUE(plantLink(home_ + "/public", home_ + "/www", 0));
  expectSuccess(ensure({"-path", home_ + "/www/site", "-username", "alice"}, asRoot()));
  EXPECT_EQ(ownerOf(home_ + "/public/site"), kAlice);

  // A sibling under a parent that an earlier run made, which stays root's.
  expectSuccess(ensure({"-path", home_ + "/a/b", "-username", "alice"}, asRoot()));
  expectSuccess(ensure({"-path", home_ + "/a/c", "-username", "alice"}, asRoot()));
  EXPECT_EQ(ownerOf(home_ + "/a"), 0u);
  EXPECT_EQ(ownerOf(home_ + "/a/c"), kAlice);

  // An existing directory of root's under root's parents: only its owner
  // changes.
  ASSERT_EQ(mkdir(path("data").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(path("data/alice").c_str(), 0750), 0);
  expectSuccess(ensure({"-path", path("data/alice"), "-username", "alice"}, asRoot()));
  EXPECT_EQ(ownerOf(path("data/alice")), kAlice);
  EXPECT_EQ(statusOf(path("data/alice")).st_mode & 07777, 0750u);
}

TEST_F(EnsureAttack, DanglingLinksAndDotDotKeepTheirTexts) {
  const std::string dangling = home_ + "/dangling";
  ASSERT_TRUE(asAlice([&] { return symlink(path("nowhere").c_str(), dangling.c_str()) == 0; }));
  struct Case {
    std::string dirPath;
    std::string failed;
  };
  const Case cases[] = {
      {dangling, dangling},        {dangling + "/", dangling + "/"}, {dangling + "//", dangling + "//"},
      {dangling + "/.", dangling}, {dangling + "/x/y", dangling},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dirPath);
    expectFailure(ensure({"-path", c.dirPath, "-username", "alice"}, asRoot()),
                  "can't create dir " + c.dirPath + ": mkdir " + c.failed + ": file exists");
  }
  EXPECT_FALSE(exists(path("nowhere")));

  // "a/../b" makes a, then b beside it; b goes to the user, a stays root's.
  expectSuccess(ensure({"-path", home_ + "/a/../b", "-username", "alice"}, asRoot()));
  EXPECT_EQ(ownerOf(home_ + "/a"), 0u);
  EXPECT_EQ(ownerOf(home_ + "/b"), kAlice);
  // A link loop, and a chain longer than the system follows.
  ASSERT_TRUE(asAlice([&] { return symlink("loop", (home_ + "/loop").c_str()) == 0; }));
  expectFailure(ensure({"-path", home_ + "/loop/x"}, asRoot()),
                "can't create dir " + home_ + "/loop/x: mkdir " + home_ + "/loop: file exists");
  // Root's chain in alice's home, into a directory of hers.
  std::string chained = "d";
  ASSERT_EQ(mkdir((home_ + "/d").c_str(), 0755), 0);
  ASSERT_EQ(chown((home_ + "/d").c_str(), kAlice, kAlice), 0);
  for (int i = 0; i < 41; ++i) {
    const std::string next = "l" + std::to_string(i);
    ASSERT_EQ(symlink(chained.c_str(), (home_ + "/" + next).c_str()), 0);
    chained = next;
  }
  // l39 is 40 links from d, l40 one more.
  expectSuccess(ensure({"-path", home_ + "/l39/in40"}, asRoot()));
  EXPECT_TRUE(exists(home_ + "/d/in40"));
  expectFailure(ensure({"-path", home_ + "/l40/in41"}, asRoot()),
                "can't create dir " + home_ + "/l40/in41: mkdir " + home_ + "/l40: file exists");
}

TEST_F(EnsureAttack, TheWalkKeepsTheSystemsRulesAcrossSteps) {
  // The link limit counts for the whole path: two chains of 25 are 50.
  ASSERT_TRUE(asAlice([&] {
    bool made = mkdir((home_ + "/A").c_str(), 0755) == 0 && mkdir((home_ + "/A/B").c_str(), 0755) == 0;
    for (int i = 0; i < 25; ++i) {
      const std::string next = i == 24 ? "A" : "a" + std::to_string(i + 1);
      made = made && symlink(next.c_str(), (home_ + "/a" + std::to_string(i)).c_str()) == 0;
      const std::string inner = i == 24 ? "B" : "b" + std::to_string(i + 1);
      made = made && symlink(inner.c_str(), (home_ + "/A/b" + std::to_string(i)).c_str()) == 0;
    }
    return made;
  }));
  expectSuccess(ensure({"-path", home_ + "/a0/B/x", "-username", "alice"}, asRoot()));
  EXPECT_TRUE(exists(home_ + "/A/B/x"));
  expectFailure(ensure({"-path", home_ + "/a0/b0/y", "-username", "alice"}, asRoot()),
                "can't create dir " + home_ + "/a0/b0/y: mkdir " + home_ + "/a0/b0: file exists");
  EXPECT_FALSE(exists(home_ + "/A/B/y"));

  // ".." after a link is the parent of where the link led.
  ASSERT_TRUE(plantLink(path("rootdir/b"), path("L"), 0));
  expectSuccess(ensure({"-path", path("L/../x")}, asRoot()));
  EXPECT_TRUE(exists(path("rootdir/x")));
  EXPECT_FALSE(exists(path("x")));

  // A refused link stays refused where the path then ends in a slash.
  ASSERT_TRUE(asAlice([&] { return symlink(path("rootdir").c_str(), (home_ + "/inbox").c_str()) == 0; }));
  const std::string through = home_ + "/made/../inbox/";
  expectFailure(ensure({"-path", through, "-username", "alice"}, asRoot()),
                "can't create dir " + through + ": not following symbolic link " + through +
                    ": it is owned by uid 4242 and leads to a directory owned by uid 0");

  // The rule trusts the user whose rights the run uses, the effective one:
  // a set-user-id run for alice does not trust her links. (A wrapper such as
  // valgrind would run as itself, not as a set-user-id program.)
  if (runsWrapped()) return;
  expectFailure(ensure({"-path", home_ + "/inbox", "-username", "alice"}, asRoot().realUser(kAlice)),
                "can't create dir " + home_ + "/inbox: not following symbolic link " + home_ +
                    "/inbox: it is owned by uid 4242 and leads to a directory owned by uid 0");
  EXPECT_EQ(ownerOf(path("rootdir")), 0u);
}

}  // namespace
}  // namespace fshelper::e2e
