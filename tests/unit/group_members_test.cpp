// Who is in a group, from the sources at fixture paths: known where every
// source that grants it was read, anyone (with why) where one was not, and
// anyone where no source names the group.
#include "accounts/group_members.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "scratch_dir.h"

namespace fshelper {
namespace {

// For alice and bob the number is both the uid and the gid of their own group; carol has no such
// group, as her primary gid is kTeam.
constexpr std::uint32_t kAlice = 4242;
constexpr std::uint32_t kBob = 4343;
constexpr std::uint32_t kCarol = 4444;
constexpr std::uint32_t kTeam = 5000;

// Keeps the default state to the two files; a test that wants compat lines or systemd's sources to
// count must replace or remove nsswitch.conf.
constexpr std::string_view kFilesOnly = "passwd: files\ngroup: files\n";

// The groups nobody and dyn list no members and have no account line, so what is answered for them
// comes from the rules for systemd.
constexpr std::string_view kGroupFile =
    "root:x:0:\n"
    "alice:x:4242:\n"
    "bob:x:4343:\n"
    "team:x:5000:alice,bob\n"
    "nobody:x:65534:\n"
    "dyn:x:61200:\n";

// carol is in team by her primary group, on a last line without a line
// feed.
constexpr std::string_view kAccountFile =
    "root:x:0:0:root:/root:/bin/sh\n"
    "alice:x:4242:4242::/home/alice:/bin/sh\n"
    "bob:x:4343:4343::/home/bob:/bin/sh\n"
    "carol:x:4444:5000::/home/carol:/bin/sh";

// The sources in a scratch directory: nsswitch.conf, group, gshadow and
// passwd as written (a missing one not there), two userdb directories and
// the services' directory.
class Sources {
 public:
  // In this starting state the groups of alice and team are known: gshadow is absent, and the
  // userdb and services directories are empty. Each test makes its changes from here.
  Sources() {
    for (const char* dir : {"etc-userdb", "lib-userdb", "services"}) mkdir((scratch_ / dir).c_str(), 0755);
    write("nsswitch.conf", kFilesOnly);
    write("group", kGroupFile);
    write("passwd", kAccountFile);
  }

  // An ASSERT macro returns from the function it stands in, which must therefore return void. A
  // failed write is recorded, but does not by itself end the calling test.
  void write(const std::string& name, std::string_view content) const {
    ASSERT_TRUE(test::writeFile(scratch_ / name, std::string(content))) << name;
  }
  // A name that is not there is accepted, which unreadable relies on for gshadow; for other files
  // the removal makes room for its mkdir.
  void remove(const std::string& name) const { std::filesystem::remove_all(scratch_ / name); }
  // A directory in the place of a file: it opens, but its reading fails.
  void unreadable(const std::string& name) const {
    remove(name);
    ASSERT_EQ(mkdir((scratch_ / name).c_str(), 0755), 0) << name;
  }

  // The path strings are members because userdb_ holds views of them, so this object must outlive
  // the groups it returns, and paths_ must be filled before userdb_. Another call assigns paths_
  // anew; an earlier result should not be asked after that.
  AccountFileGroups groups() {
    paths_ = {scratch_ / "nsswitch.conf", scratch_ / "group",      scratch_ / "gshadow", scratch_ / "passwd",
              scratch_ / "etc-userdb",    scratch_ / "lib-userdb", scratch_ / "services"};
    userdb_ = {paths_[4], paths_[5]};
    return AccountFileGroups(GroupSourcePaths{.nameServiceSwitch = paths_[0],
                                              .groupFile = paths_[1],
                                              .groupShadow = paths_[2],
                                              .accountFile = paths_[3],
                                              .userdbDirectories = userdb_,
                                              .userdbServices = paths_[6]});
  }

  std::string path(const std::string& name) const { return scratch_ / name; }

 private:
  test::ScratchDir scratch_;
  std::array<std::string, 7> paths_;
  std::array<std::string_view, 2> userdb_;
};

struct Answer {
  // Nothing for anyone.
  std::optional<std::vector<std::uint32_t>> users;
  std::string why;
};

// Turns the pointer into a value: null means that anyone may be in the group. List and reason are
// copied, so an answer does not depend on what groups holds later.
Answer ask(AccountFileGroups& groups, std::uint32_t gid) {
  const std::vector<std::uint32_t>* users = groups.usersIn(gid);
  if (users != nullptr) return {*users, std::string(groups.whyAnyone(gid))};
  return {std::nullopt, std::string(groups.whyAnyone(gid))};
}

// Vectors are compared, so the order of the users counts. The ASSERT returns before an empty
// optional is read, and prints the reason.
void expectUsers(const Answer& answer, const std::vector<std::uint32_t>& users) {
  ASSERT_TRUE(answer.users.has_value()) << answer.why;
  EXPECT_EQ(*answer.users, users);
}

// An empty list fails here: no users and anyone are different answers.
void expectAnyone(const Answer& answer, const std::string& why) {
  EXPECT_EQ(answer.users, std::nullopt);
  EXPECT_EQ(answer.why, why);
}

TEST(GroupMembers, KnownWhereEverySourceIsReadWithTheLastAccountLine) {
  Sources sources;
  AccountFileGroups groups = sources.groups();
  expectUsers(ask(groups, kTeam), {kAlice, kBob, kCarol});
  // The group line of alice lists no members; she is found by her primary gid 4242.
  expectUsers(ask(groups, kAlice), {kAlice});
  expectUsers(ask(groups, 0), {0});
  // No source names 7777: anyone may be in it, and nothing more is said.
  expectAnyone(ask(groups, 7777), "");

  // Each file is read once: later changes are not seen within the run.
  sources.write("group", "other:x:5001:alice\n");
  expectAnyone(ask(groups, 5001), "");
}

TEST(GroupMembers, AnyoneWhereASourceCannotBeRead) {
  struct Case {
    const char* what;
    std::function<void(Sources&)> arrange;
    std::uint32_t gid;
    // The text of why, with PATH for the scratch directory.
    std::string why;
  };
  // The groups of alice and team are known in the starting state, so there the arranged change
  // alone turns the answer to anyone. A missing passwd or group file counts as not read, whereas a
  // missing gshadow is accepted: the starting state has none.
  const Case cases[] = {
      {"an unreadable account file", [](Sources& s) { s.unreadable("passwd"); }, kTeam,
       "its members may also come from PATH/passwd, which fshelper could not read"},
      {"a missing account file", [](Sources& s) { s.remove("passwd"); }, kAlice,
       "its members may also come from PATH/passwd, which fshelper could not read"},
      {"a missing group file", [](Sources& s) { s.remove("group"); }, kAlice,
       "its members may also come from PATH/group, which fshelper could not read"},
      {"an unreadable gshadow", [](Sources& s) { s.unreadable("gshadow"); }, kAlice,
       "its members may also come from PATH/gshadow, which fshelper could not read"},
      {"an unreadable nsswitch.conf", [](Sources& s) { s.unreadable("nsswitch.conf"); }, kAlice,
       "its members may also come from PATH/nsswitch.conf, which fshelper could not read"},
      {"sources fshelper does not read",
       [](Sources& s) { s.write("nsswitch.conf", "passwd: files sss\ngroup: files ldap\n"); }, kAlice,
       "its members may also come from sss and ldap, which fshelper does not read"},
      {"compat lines in the group file, with no nsswitch.conf",
       [](Sources& s) {
         s.remove("nsswitch.conf");
         s.write("group", std::string(kGroupFile) + "+\n");
       },
       kAlice,
       "its members may also come from the + and - lines of PATH/group, which fshelper does not read"},
      {"compat lines in the account file",
       [](Sources& s) {
         s.write("nsswitch.conf", "passwd: compat\ngroup: files\n");
         // The account text has no final line feed, so one is put before the +; otherwise it would
         // become part of carol's shell field.
         s.write("passwd", std::string(kAccountFile) + "\n+@staff::::::");
       },
       kAlice,
       "its members may also come from the + and - lines of PATH/passwd, which fshelper does not read"},
      {"a member without an account", [](Sources& s) { s.write("group", "team:x:5000:alice,ghost\n"); },
       kTeam, "it lists ghost, who has no line in PATH/passwd"},
      {"a group password in gshadow", [](Sources& s) { s.write("gshadow", "team:$6$salt$hash::\n"); }, kTeam,
       "it has a password, with which anyone may join it"},
      {"a userdb record",
       [](Sources& s) {
         s.write("nsswitch.conf", "passwd: files systemd\ngroup: files systemd\n");
         // The record is bob's, yet the group of alice is no longer known: a user record can name
         // further groups, and its content is not read.
         s.write("lib-userdb/bob.user", "{}");
       },
       kAlice, "its members may also come from PATH/lib-userdb/bob.user, which fshelper does not read"},
      {"a userdb service that may grant any group",
       [](Sources& s) {
         s.write("nsswitch.conf", "group: files systemd\npasswd: files\n");
         // The expected reason names Home and not Multiplexer, which is passed over as a source of
         // its own.
         s.write("services/io.systemd.Multiplexer", "");
         s.write("services/io.systemd.Home", "");
       },
       kAlice,
       "its members may also come from the service PATH/services/io.systemd.Home, which fshelper does not "
       "read"},
      {"a dynamic user's group",
       [](Sources& s) {
         s.write("nsswitch.conf", "group: files systemd\npasswd: files systemd\n");
         // The last test has this service too and still knows the groups of alice and team; here
         // the gid 61200 makes it count.
         s.write("services/io.systemd.DynamicUser", "");
       },
       61200, "its members may also come from systemd's dynamic users, which fshelper does not read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row gets its own directory and groups, as changed files and content already read would
    // carry over to the next.
    Sources sources;
    c.arrange(sources);
    AccountFileGroups groups = sources.groups();
    std::string why = c.why;
    if (const std::size_t at = why.find("PATH"); at != std::string::npos) {
      // The path of "" ends in a separator, which is cut because the text after PATH brings its
      // own. One replacement is enough, as no reason holds PATH twice.
      why.replace(at, 4, sources.path("").substr(0, sources.path("").size() - 1));
    }
    expectAnyone(ask(groups, c.gid), why);
  }
}

TEST(GroupMembers, WhatTheFilesAndSystemdSourcesGrantIsKnown) {
  Sources sources;
  // No gshadow, no nsswitch.conf (compat and files) without compat lines.
  sources.remove("nsswitch.conf");
  AccountFileGroups plain = sources.groups();
  expectUsers(ask(plain, kAlice), {kAlice});

  sources.write("nsswitch.conf", "passwd: files systemd\ngroup: files systemd\n");
  // Here carol is an administrator of team and already in it by her primary gid; the answer lists
  // her once.
  sources.write("gshadow", "alice:!::\nteam:!:carol:\n");
  // The file name alone puts bob into the group of alice, hence 4343 in the answer; the file is
  // empty.
  sources.write("etc-userdb/bob:alice.membership", "");
  sources.write("services/io.systemd.DynamicUser", "");
  sources.write("services/io.systemd.DropIn", "");
  AccountFileGroups groups = sources.groups();
  expectUsers(ask(groups, kAlice), {kAlice, kBob});
  expectUsers(ask(groups, kTeam), {kAlice, kBob, kCarol});
  // nss-systemd makes up nobody in its own group.
  expectUsers(ask(groups, 65534), {65534});
}

}  // namespace
}  // namespace fshelper
