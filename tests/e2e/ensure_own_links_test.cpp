// Links into the target user's own directory, run by root for alice: as her
// own directory is handed to her wherever it lies, a link that leads to a
// directory of hers is followed wherever it lies and whoever placed it;
// what lies beyond it is judged with everyone who could have placed it. The
// kernel's refusal in sticky world-writable directories stays, and so does
// every refusal of a run that gives to nobody.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "ensure_attack.h"

namespace fshelper::e2e {
namespace {

class OwnLinks : public EnsureAttack {
 protected:
  void SetUp() override {
    EnsureAttack::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    makeDirectory(home_ + "/www", kAlice, 0755);
    makeDirectory("team", 0, 02775, kTeam);
    makeDirectory("open", 0, 0777);
    makeDirectory("tmp", 0, 01777);
  }
};

TEST_F(OwnLinks, AreFollowedWhereverTheyLie) {
  struct Case {
    const char* what;
    std::string link;
    uid_t owner;
  };
  const Case cases[] = {
      {"her own link in her directory of group team", home_ + "/g/site", kAlice},
      {"bob's link in a directory of group team", path("team/bob-site"), kBob},
      {"an administrator's link in a directory of group team", path("team/admin-site"), 0},
      {"bob's link in a directory everyone may write", path("open/site"), kBob},
  };
  makeDirectory(home_ + "/g", kAlice, 02775, kTeam);
  int made = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(plantLink(home_ + "/www", c.link, c.owner));
    const std::string name = "new" + std::to_string(made++);
    expectSuccess(ensure({"-path", c.link + "/" + name, "-username", "alice"}, asRoot()));
    EXPECT_EQ(ownerOf(home_ + "/www/" + name), kAlice);
    // Her own directory itself, through the link.
    expectSuccess(ensure({"-path", c.link, "-username", "alice"}, asRoot()));
    EXPECT_EQ(ownerOf(home_ + "/www"), kAlice);
  }
}

TEST_F(OwnLinks, WhatLiesBeyondAnswersToWhoeverCouldHavePlacedThem) {
  // Root's directory in her tree, which bob could have chosen by pointing
  // his link at it: not stepped into, nor handed over.
  makeDirectory(home_ + "/www/R", 0, 0755);
  ASSERT_TRUE(writeFile(home_ + "/www/R/notes", "root's"));
  ASSERT_TRUE(plantLink(home_ + "/www", path("team/site"), kBob));
  const std::string inner = path("team/site/R");
  const std::string refused = "not using directory " + inner +
                              ": it is owned by uid 0 and any member of group 5000 could have put it there";
  expectFailure(ensure({"-path", inner + "/new", "-username", "alice"}, asRoot()),
                "can't create dir " + inner + "/new: " + refused);
  expectFailure(ensure({"-path", inner, "-username", "alice"}, asRoot()),
                "can't create dir " + inner + ": " + refused);
  EXPECT_EQ(ownerOf(home_ + "/www/R"), 0u);
  EXPECT_FALSE(exists(home_ + "/www/R/new"));
}

TEST_F(OwnLinks, KeepTheirRefusalsWhereTheyLeadElseOrTheRunGivesToNobody) {
  makeDirectory(home_ + "/www/sub", kAlice, 0755);
  struct Case {
    const char* what;
    std::string link;
    uid_t owner;
    std::string text;
    const char* userName;
    std::string refusal;
  };
  const Case cases[] = {
      // The kernel's own rule, even for her own link.
      {"her link in a sticky world-writable directory", path("tmp/site"), kAlice, home_ + "/www", "alice",
       "it is owned by uid 4242 and lies in a sticky world-writable directory owned by uid 0, where only the "
       "links of the directory's owner or of the running user are followed"},
      {"a link into her directory in a run that gives to nobody", path("team/site"), kBob, home_ + "/www", "",
       "it lies in a directory that group 5000 may write, so any member of that group may have put it there"},
      {"a link into root's directory", path("open/root-site"), 0, path("rootdir"), "alice",
       "it lies in a directory that everyone may write, so anyone may have put it there"},
      {"a link into bob's directory, for alice", path("team/bob-site"), kBob, path("bobs"), "alice",
       "it lies in a directory that group 5000 may write, so any member of that group may have put it there"},
  };
  makeDirectory("bobs", kBob, 0755);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(plantLink(c.text, c.link, c.owner));
    std::vector<std::string> arguments = {"-path", c.link + "/x"};
    if (*c.userName != '\0') arguments.insert(arguments.end(), {"-username", c.userName});
    expectFailure(
        ensure(arguments, asRoot()),
        "can't create dir " + c.link + "/x: not following symbolic link " + c.link + ": " + c.refusal);
  }
  for (const char* made : {"srv/alice/www/x", "rootdir/x", "bobs/x"})
    EXPECT_FALSE(exists(path(made))) << made;
}

}  // namespace
}  // namespace fshelper::e2e
