// Who is in a group, as every source the system grants groups from says:
// bob's private directory, renamed onto the name asked for in a shared
// directory of root's that group 5001 may write (what any member could do),
// is refused whenever someone other than alice may be in 5001, however the
// sources say so; and what the sources say of a private group keeps alice's
// own arrangements working. Access ACLs count their named groups and the
// owning group's entry as the kernel does.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "ensure_attack.h"

namespace fshelper::e2e {
namespace {

constexpr gid_t kProject = 5001;

class EnsureGroups : public EnsureAttack {
 protected:
  void writeEtc(const std::string& name, const std::string& content) const {
    std::ofstream(etc_ + "/" + name) << content;
  }
  void addGroups(const std::string& lines) const { std::ofstream(groups_, std::ios::app) << lines; }

  // Bob's 0700 directory with his notes, named "alice" in a root directory
  // of group gid, mode 02775: what alice arranges with one rename.
  std::string plantBobsDirectory(const std::string& shared, gid_t gid) {
    makeDirectory(shared, 0, 02775, gid);
    makeDirectory(shared + "/alice", kBob, 0700);
    EXPECT_TRUE(writeFile(path(shared + "/alice/notes"), "private"));
    return path(shared + "/alice");
  }

  // The refusal of a run for requested, which goes through directory.
  static std::string refused(const std::string& requested, const std::string& directory, uid_t owner,
                             const std::string& who, const std::string& why) {
    return "can't create dir " + requested + ": not using directory " + directory + ": it is owned by uid " +
           std::to_string(owner) + " and " + who + " could have put it there" +
           (why.empty() ? "" : " (" + why + ")");
  }
};

TEST_F(EnsureGroups, ADirectoryPlacedWhereSomeoneElseMayBeInTheGroupIsRefused) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    gid_t group;
    std::string why;
  };
  const Case cases[] = {
      {"the gid under two names, alice on the second line",
       [&] { addGroups("proj:x:5001:\nproj2:x:5001:alice\n"); }, kProject, ""},
      {"an earlier line's gid written with a leading space",
       [&] { addGroups("old:x: 5001:alice\nproj:x:5001:\n"); }, kProject, ""},
      {"a userdb membership drop-in, with group: files systemd",
       [&] {
         addGroups("proj:x:5001:\n");
         writeEtc("nsswitch.conf", "passwd: files systemd\ngroup: files systemd\n");
         writeEtc("userdb/alice:proj.membership", "");
       },
       kProject, ""},
      {"a member in gshadow",
       [&] {
         addGroups("proj:x:5001:\n");
         writeEtc("gshadow", "proj:!::alice\n");
       },
       kProject, ""},
      {"a password in gshadow",
       [&] {
         addGroups("proj:x:5001:\n");
         // A password's hash: newgrp lets in whoever knows the password.
         writeEtc("gshadow", "proj:$6$salt$hash::\n");
       },
       kProject, "it has a password, with which anyone may join it"},
      {"a listed member with no line in /etc/passwd", [&] { addGroups("proj:x:5001:carol\n"); }, kProject,
       "it lists carol, who has no line in /etc/passwd"},
      {"an ldap source",
       [&] {
         addGroups("proj:x:5001:\n");
         writeEtc("nsswitch.conf", "passwd: files\ngroup: files ldap\n");
       },
       kProject, "its members may also come from ldap, which fshelper does not read"},
      {"an sss source for supplementary groups",
       [&] {
         addGroups("proj:x:5001:\n");
         writeEtc("nsswitch.conf", "passwd: files\ngroup: files\ninitgroups: files sss\n");
       },
       kProject, "its members may also come from sss, which fshelper does not read"},
      {"a group that /etc/group does not list, as from LDAP or SSSD", [] {}, 7777, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(groups_) << kAttackGroups;
    writeEtc("nsswitch.conf", "passwd: files\ngroup: files\n");
    writeEtc("gshadow", "");
    std::filesystem::remove_all(etc_ + "/userdb");
    ASSERT_EQ(mkdir((etc_ + "/userdb").c_str(), 0755), 0);
    c.arrange();
    const std::string shared = "shared" + std::to_string(&c - cases);
    const std::string mine = plantBobsDirectory(shared, c.group);
    expectFailure(ensure({"-path", mine, "-username", "alice"}, asRoot()),
                  refused(mine, mine, kBob, "any member of group " + std::to_string(c.group), c.why));
    expectFailure(
        ensure({"-path", mine + "/inbox", "-username", "alice"}, asRoot()),
        refused(mine + "/inbox", mine, kBob, "any member of group " + std::to_string(c.group), c.why));
    EXPECT_EQ(ownerOf(mine), kBob);
    EXPECT_FALSE(exists(mine + "/inbox"));
  }
  // Root's directory, as a member could move it there from elsewhere in
  // the shared directory, likewise.
  makeDirectory("unlisted", 0, 02775, 7777);
  makeDirectory("unlisted/alice", 0, 0755);
  expectFailure(ensure({"-path", path("unlisted/alice"), "-username", "alice"}, asRoot()),
                refused(path("unlisted/alice"), path("unlisted/alice"), 0, "any member of group 7777", ""));
  EXPECT_EQ(ownerOf(path("unlisted/alice")), 0u);
}

TEST_F(EnsureGroups, APrivateGroupStaysHersWithFilesAndSystemdSources) {
  // Alice's link in her 0775 private-group directory to another of hers,
  // where the sources say of her group only what they say on a system of
  // private groups: a gshadow line without password, a drop-in of another
  // group's.
  std::ofstream(groups_) << "root:x:0:\nalice:x:4242:\nbob:x:4343:\nteam:x:5000:alice\n";
  writeEtc("nsswitch.conf", "passwd: files systemd\ngroup: files systemd\ngshadow: files systemd\n");
  writeEtc("gshadow", "alice:!::\nteam:!::\n");
  writeEtc("userdb/bob:team.membership", "");
  makeDirectory(home_ + "/www", kAlice, 0775);
  makeDirectory(home_ + "/sites", kAlice, 02775, kAlice);
  ASSERT_TRUE(
      asAlice([&] { return symlink((home_ + "/www").c_str(), (home_ + "/sites/main").c_str()) == 0; }));
  expectSuccess(ensure({"-path", home_ + "/sites/main/new", "-username", "alice"}, asRoot()));
  EXPECT_EQ(ownerOf(home_ + "/www/new"), kAlice);
  // A run of alice's own, which cannot read gshadow (0640 on a real
  // system): her group may then be anyone's, and the refusal says why.
  ASSERT_EQ(chmod((etc_ + "/gshadow").c_str(), 0600), 0);
  expectFailure(
      ensure({"-path", home_ + "/sites/main/newer"}, asRoot().user(kAlice)),
      "can't create dir " + home_ + "/sites/main/newer: not following symbolic link " + home_ +
          "/sites/main: it lies in a directory that group 4242 may write, so any member of that group "
          "may have put it there (its members may also come from /etc/gshadow, which fshelper could "
          "not read)");
  EXPECT_FALSE(exists(home_ + "/www/newer"));
  // Bob is in team through the drop-in alone, and counts.
  const std::string mine = plantBobsDirectory("team", kTeam);
  expectFailure(ensure({"-path", mine, "-username", "alice"}, asRoot()),
                refused(mine, mine, kBob, "any member of group 5000", ""));
}

TEST_F(EnsureGroups, AnAccessAclCountsItsGroupsAsTheKernelDoes) {
  makeDirectory("probe", 0, 0755);
  FSHELPER_SKIP_IF(setAccessAcl(path("probe"), {{AclEntry::Kind::kUser, 0}})
                       ? ""
                       : errnoText("the scratch tmpfs takes no access ACL"));
  // A named group that bob is in (setfacl -m g:team:rwx).
  makeDirectory("byTeam", 0, 0755);
  ASSERT_TRUE(setAccessAcl(path("byTeam"), {{AclEntry::Kind::kGroup, kTeam}}));
  makeDirectory("byTeam/alice", kBob, 0700);
  const std::string aclRefusal = "can't create dir " + path("byTeam/alice") + ": not using directory " +
                                 path("byTeam/alice") + ": it is owned by uid 4343 and the access ACL of " +
                                 path("byTeam") + " lets any member of group 5000 put it there";
  expectFailure(ensure({"-path", path("byTeam/alice"), "-username", "alice"}, asRoot()), aclRefusal);

  // The owning group's entry, rwx, in an extended ACL.
  makeDirectory("owningGroup", 0, 0775, kTeam);
  ASSERT_TRUE(setAccessAcl(path("owningGroup"), {{AclEntry::Kind::kUser, 0}}));
  makeDirectory("owningGroup/alice", kBob, 0700);
  expectFailure(ensure({"-path", path("owningGroup/alice"), "-username", "alice"}, asRoot()),
                "can't create dir " + path("owningGroup/alice") + ": not using directory " +
                    path("owningGroup/alice") + ": it is owned by uid 4343 and the access ACL of " +
                    path("owningGroup") + " lets any member of group 5000 put it there");
  EXPECT_EQ(ownerOf(path("byTeam/alice")), kBob);
  EXPECT_EQ(ownerOf(path("owningGroup/alice")), kBob);

  // The owning group's entry r-x, with a named user alice: the mask shows
  // as the group bits, but only alice may write besides root, so her link
  // there to a directory of hers is followed.
  makeDirectory("byAlice", 0, 0755, kTeam);
  ASSERT_TRUE(setAccessAcl(path("byAlice"), {{AclEntry::Kind::kUser, kAlice}}));
  ASSERT_EQ(statusOf(path("byAlice")).st_mode & 070, 070u);
  makeDirectory(home_ + "/www", kAlice, 0755);
  ASSERT_TRUE(plantLink(home_ + "/www", path("byAlice/site"), kAlice));
  expectSuccess(ensure({"-path", path("byAlice/site/new"), "-username", "alice"}, asRoot()));
  EXPECT_EQ(ownerOf(home_ + "/www/new"), kAlice);
}

}  // namespace
}  // namespace fshelper::e2e
