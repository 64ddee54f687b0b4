// fs.ensureDirWritable handing the directory to a user: the account lookup
// through the process's own account and the account file, and the
// ownership change.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "scratch_namespace.h"

namespace fshelper::e2e {
namespace {

using GrantAccess = ScratchNamespaceTest;

uid_t ownerOf(const std::string& path) { return statusOf(path).st_uid; }

TEST_F(GrantAccess, MakesTheUserTheOwnerOfANewOrExistingDirectory) {
  FSHELPER_SKIP_IF(test::otherUsersMissing());
  expectSuccess(ensure({"-path", path("new/dir"), "-username", "bob"}));
  EXPECT_EQ(ownerOf(path("new/dir")), 1001u);
  // Only the requested directory changes owner.
  EXPECT_EQ(ownerOf(path("new")), 0u);

  // An existing directory keeps its permission bits, even ones that deny its owner writing.
  const std::string existing = path("existing");
  ASSERT_EQ(mkdir(existing.c_str(), 0700), 0);
  ASSERT_EQ(chmod(existing.c_str(), 0500), 0);
  expectSuccess(ensure({"-path", existing, "-username", "bob"}));
  EXPECT_EQ(ownerOf(existing), 1001u);
  EXPECT_EQ(statusOf(existing).st_mode & 07777, 0500u);
}

TEST_F(GrantAccess, FollowsALinkToADirectory) {
  FSHELPER_SKIP_IF(test::otherUsersMissing());
  ASSERT_EQ(mkdir(path("target").c_str(), 0755), 0);
  ASSERT_EQ(symlink(path("target").c_str(), path("link").c_str()), 0);
  expectSuccess(ensure({"-path", path("link"), "-username", "bob"}));
  EXPECT_EQ(ownerOf(path("target")), 1001u);
  EXPECT_EQ(statusOf(path("link"), false).st_uid, 0u);
}

TEST_F(GrantAccess, PassesUserIdsInTheir32BitForm) {
  FSHELPER_SKIP_IF(test::otherUsersMissing());
  expectSuccess(ensure({"-path", path("neg"), "-username", "neg"}));
  EXPECT_EQ(ownerOf(path("neg")), 4294967294u);
  // Ids the system would take as another user, or as "no change", are refused.
  for (const std::string name : {"wide", "keep"}) {
    expectFailure(ensure({"-path", path(name), "-username", name}),
                  "chown " + path(name) + ": invalid argument");
    EXPECT_EQ(ownerOf(path(name)), 0u) << name;
  }
}

TEST_F(GrantAccess, UnknownUserLeavesTheDirectoryInPlace) {
  expectFailure(ensure({"-path", path("kept"), "-username", "nosuch"}),
                "user nosuch not found. user: unknown user nosuch");
  EXPECT_TRUE(S_ISDIR(statusOf(path("kept")).st_mode));
  EXPECT_EQ(ownerOf(path("kept")), 0u);
  // Names compare exactly.
  expectFailure(ensure({"-path", path("kept"), "-username", "Bob"}),
                "user Bob not found. user: unknown user Bob");
}

TEST_F(GrantAccess, ReportsARefusedOwnershipChange) {
  FSHELPER_SKIP_IF(test::otherUsersMissing());
  ASSERT_EQ(chmod(path("").c_str(), 0777), 0);

  expectFailure(ensure({"-path", path("mine"), "-username", "bob"},
                       RunAs().user(kGhostUid).env({"USER=ghost", "HOME=/home/ghost"})),
                "chown " + path("mine") + ": operation not permitted");
  EXPECT_EQ(ownerOf(path("mine")), kGhostUid);
}

TEST_F(GrantAccess, BuildsTheCurrentAccountFromTheEnvironmentOnlyWithoutALine) {
  FSHELPER_SKIP_IF(test::otherUsersMissing());
  ASSERT_EQ(chmod(path("").c_str(), 0777), 0);
  // uid 4242 has no line: USER and HOME make its account.
  expectSuccess(ensure({"-path", path("g1"), "-username", "ghost"},
                       RunAs().user(kGhostUid).env({"USER=ghost", "HOME=/home/ghost"})));
  EXPECT_EQ(ownerOf(path("g1")), kGhostUid);
  // Without a home directory it does not count, and the file has no ghost.
  for (const std::vector<std::string>& environment :
       {std::vector<std::string>{"USER=ghost", "HOME="}, std::vector<std::string>{"USER=ghost"}}) {
    expectFailure(
        ensure({"-path", path("g2"), "-username", "ghost"}, RunAs().user(kGhostUid).env(environment)),
        "user ghost not found. user: unknown user ghost");
  }
  // The account is the real user's: a set-user-id run by uid 4242 is
  // ghost's, not root's.
  expectSuccess(ensure({"-path", path("g3"), "-username", "ghost"},
                       RunAs().realUser(kGhostUid).env({"USER=ghost", "HOME=/home/ghost"})));
  EXPECT_EQ(ownerOf(path("g3")), kGhostUid);
  // Root has a line, so USER does not make root "bob".
  expectSuccess(ensure({"-path", path("b"), "-username", "bob"}, RunAs().env({"USER=bob", "HOME=/home/x"})));
  EXPECT_EQ(ownerOf(path("b")), 1001u);
}

TEST_F(GrantAccess, ReportsAnAccountFileThatCannotBeRead) {
  expectFailure(ensure({"-path", path("m"), "-username", "bob"}, RunAs().accounts(AccountFile::kMissing)),
                "user bob not found. open /etc/passwd: no such file or directory");
  EXPECT_TRUE(S_ISDIR(statusOf(path("m")).st_mode));
  expectFailure(ensure({"-path", path("m"), "-username", "bob"}, RunAs().accounts(AccountFile::kDirectory)),
                "user bob not found. read /etc/passwd: is a directory");
  // The process's own account still answers for itself.
  expectSuccess(ensure({"-path", path("m"), "-username", "root"}, RunAs().accounts(AccountFile::kMissing)));
}

}  // namespace
}  // namespace fshelper::e2e
