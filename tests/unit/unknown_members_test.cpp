// Where fshelper cannot learn who may write a directory, anyone may: a
// group whose members a source keeps from it, and a directory whose access
// ACL cannot be read. Run as root for alice on the in-memory file system.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>

#include "errors/sys_error.h"
#include "fs/ensure.h"
#include "model_accounts.h"
#include "model_files.h"

namespace fshelper {
namespace {

using namespace test;  // NOLINT(google-build-using-namespace): the accounts of every case

constexpr std::uint32_t kProject = 5001;
constexpr std::string_view kWhy = "its members may also come from ldap, which fshelper does not read";

// FixedGroups, and group 5001, whose members a source keeps from fshelper.
class GroupsWithUnknown final : public GroupMembers {
 public:
  const std::vector<std::uint32_t>* usersIn(std::uint32_t gid) override {
    return gid == kProject ? nullptr : fixed_.usersIn(gid);
  }
  std::string_view whyAnyone(std::uint32_t gid) override { return gid == kProject ? kWhy : ""; }

 private:
  FixedGroups fixed_;
};

// The model, except that one directory's access ACL cannot be read.
class UnreadableAcl final : public sys::Files {
 public:
  UnreadableAcl(ModelFiles& model, int unreadable) : model_(model), unreadable_(unreadable) {}

  Result<sys::FileHandle> openRoot() override { return model_.openRoot(); }
  Result<std::optional<sys::FileHandle>> openChildDirectory(const sys::FileHandle& dir,
                                                            std::string_view name) override {
    return model_.openChildDirectory(dir, name);
  }
  Result<sys::FileHandle> openChild(const sys::FileHandle& dir, std::string_view name) override {
    return model_.openChild(dir, name);
  }
  Result<sys::FileStatus> statusOf(const sys::FileHandle& handle) override { return model_.statusOf(handle); }
  Result<std::string> readLink(const sys::FileHandle& handle) override { return model_.readLink(handle); }
  Result<void> makeDirectory(const sys::FileHandle& dir, std::string_view name, std::uint32_t mode) override {
    return model_.makeDirectory(dir, name, mode);
  }
  Result<void> changeOwner(const sys::FileHandle& handle, std::uint32_t uid) override {
    return model_.changeOwner(handle, uid);
  }
  Result<std::optional<sys::AccessAcl>> accessAclOf(const sys::FileHandle& handle) override {
    if (handle.native() == unreadable_) return fail(SysError::make(errc::kInvalidArgument));
    return model_.accessAclOf(handle);
  }
  Result<bool> onProcFileSystem(const sys::FileHandle& handle) override {
    return model_.onProcFileSystem(handle);
  }
  Result<sys::FileOrigin> originOf(const sys::FileHandle& handle) override { return model_.originOf(handle); }
  Result<sys::FileTime> stampClock(sys::StampBound bound) override { return model_.stampClock(bound); }
  Result<bool> isEmptyDirectory(const sys::FileHandle& handle) override {
    return model_.isEmptyDirectory(handle);
  }
  sys::FileHandle workingDirectory() override { return model_.workingDirectory(); }

 private:
  ModelFiles& model_;
  int unreadable_;
};

std::string ensureAsRoot(sys::Files& files, GroupMembers& groups, std::string_view path) {
  const ProvisioningSystem system{
      .files = files, .groups = groups, .runningUser = kRoot, .uidByLogin = uidByLogin};
  const Result<void> done = ensureDirWritableOn(system, path, "alice");
  return done ? "" : std::string(done.error()->text());
}

TEST(UnknownMembers, AGroupWhoseMembersASourceKeepsIsAnyoneAndTheRefusalSaysWhy) {
  ModelFiles fs;
  fs.add("/srv", kRoot, kRoot, 0755);
  fs.add("/srv/shared", kRoot, kProject, 02775);
  fs.add("/srv/shared/alice", kBob, kBob, 0700);
  fs.add("/srv/shared/sys", kRoot, kRoot, 0755);
  // A link into alice's own directory would be followed wherever it lies:
  // this one leads to root's.
  fs.addLink("/srv/shared/site", "/srv", kAlice);
  GroupsWithUnknown groups;
  fs.as(kRootUser);
  const std::string why = " (" + std::string(kWhy) + ")";
  EXPECT_EQ(
      ensureAsRoot(fs, groups, "/srv/shared/alice"),
      "can't create dir /srv/shared/alice: not using directory /srv/shared/alice: it is owned by uid 4343 "
      "and any member of group 5001 could have put it there" +
          why);
  EXPECT_EQ(
      ensureAsRoot(fs, groups, "/srv/shared/sys/new"),
      "can't create dir /srv/shared/sys/new: not using directory /srv/shared/sys: it is owned by uid 0 and "
      "any member of group 5001 could have put it there" +
          why);
  EXPECT_EQ(
      ensureAsRoot(fs, groups, "/srv/shared/site/new"),
      "can't create dir /srv/shared/site/new: not following symbolic link /srv/shared/site: it lies in a "
      "directory that group 5001 may write, so any member of that group may have put it there" +
          why);
  EXPECT_EQ(fs.node(fs.find("/srv/shared/alice")).owner, kBob);
  EXPECT_EQ(fs.find("/srv/new"), -1);
}

TEST(UnknownMembers, ADirectoryWhoseAccessAclCannotBeReadMayBeWrittenByAnyone) {
  // Its group, root's, is root alone: only the ACL could let others write.
  ModelFiles fs;
  fs.add("/srv", kRoot, kRoot, 0755);
  const int unread = fs.add("/srv/unread", kRoot, kRoot, 0775);
  fs.add("/srv/unread/sys", kRoot, kRoot, 0755);
  fs.add("/srv/plain", kRoot, kRoot, 0775);
  fs.add("/srv/plain/sys", kRoot, kRoot, 0755);
  UnreadableAcl files(fs, unread);
  FixedGroups groups;
  fs.as(kRootUser);
  EXPECT_EQ(
      ensureAsRoot(files, groups, "/srv/unread/sys"),
      "can't create dir /srv/unread/sys: not using directory /srv/unread/sys: it is owned by uid 0 and the "
      "access ACL of /srv/unread lets anyone put it there");
  EXPECT_EQ(fs.node(fs.find("/srv/unread/sys")).owner, kRoot);
  // The same directory whose ACL is read is handed over.
  EXPECT_EQ(ensureAsRoot(files, groups, "/srv/plain/sys"), "");
  EXPECT_EQ(fs.node(fs.find("/srv/plain/sys")).owner, kAlice);
}

}  // namespace
}  // namespace fshelper
