// fs.ensureDirWritable against the in-memory file system: the shapes an
// attacker arranges and the forms honest users rely on, run as root for a
// user and as a plain user, without root.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fs/ensure.h"
#include "model_accounts.h"
#include "model_files.h"

namespace fshelper {
namespace {

using namespace test;  // NOLINT(google-build-using-namespace): the accounts of every case

// The tree the cases share: alice's home under root's /srv, a directory of
// root's with root's link, a group directory, bob's and a sticky one.
void plantTree(ModelFiles& fs) {
  // Root alone may write /srv, so nobody else can rename alice's home or put a link in its place.
  // The directories below differ in who may rename their entries, and the expected refusals turn
  // on that.
  fs.add("/srv", kRoot, kRoot, 0755);
  fs.add("/srv/alice", kAlice, kAlice, 0755);
  fs.add("/srv/sys", kRoot, kRoot, 0755);
  fs.add("/srv/sys/shared", kRoot, kRoot, 0755);
  // Members of kTeam may write here and there is no sticky bit, so a member can rename what others
  // own, even bob's 0700 directory: a rename within one directory needs write permission on that
  // directory, not on the entry.
  fs.add("/srv/shared", kRoot, kTeam, 02775);
  fs.add("/srv/shared/bob", kBob, kBob, 0700);
  fs.add("/srv/bob", kBob, kBob, 0755);
  // The sticky bit lets everyone create entries but leaves renaming them to the entry's owner, the
  // directory's owner and root.
  fs.add("/tmp", kRoot, kRoot, 01777);
}

// One run of fs.ensureDirWritable on fs as who: "" or the failure's text.
std::string ensure(ModelFiles& fs, const Credentials& who, std::string_view path, std::string_view user) {
  FixedGroups groups;
  // The identity the files act under and runningUser below come from the same Credentials. They
  // have to agree, because links in a sticky directory are judged by who is running.
  fs.as(who);
  const ProvisioningSystem system{
      .files = fs, .groups = groups, .runningUser = who.uid, .uidByLogin = uidByLogin};
  const Result<void> done = ensureDirWritableOn(system, path, user);
  // Success becomes "", which is why an empty Case::failure means that the run must succeed.
  return done ? "" : std::string(done.error()->text());
}

// Gives 99999 for a path that does not exist, so an owners entry with that number asserts that the
// run made nothing there. The uids in the expected texts are 0, 4242 and 4343, so it can't be
// mistaken for one of them.
std::uint32_t ownerOf(const ModelFiles& fs, std::string_view path) {
  const int id = fs.find(path);
  return id < 0 ? 99999 : fs.node(id).owner;
}

// One scenario: arrange changes the shared tree, runner asks for path on behalf of user, and
// failure and owners state the outcome. Owners are checked besides the text to catch a run that
// reports the right refusal after it has already made or handed over something.
struct Case {
  const char* what;
  // Called after plantTree and before the run, so it can build on the shared tree, and it may
  // install a hook that fires while the run is under way.
  std::function<void(ModelFiles&)> arrange;
  Credentials runner;
  std::string path;
  // The login that is to own the last directory. With "" no owner is set, and a new directory
  // belongs to whoever runs.
  std::string user;
  // Compared as a whole, so a change in the entry named, or in who is said to have placed it,
  // fails the case.
  std::string failure;
  // Paths whose owner the run must leave as it found them, or set.
  std::vector<std::pair<std::string, std::uint32_t>> owners;
};

// Builds a new ModelFiles for each case, so nothing that one case plants, renames or hooks reaches
// the next.
void check(const Case& c) {
  SCOPED_TRACE(c.what);
  ModelFiles fs;
  plantTree(fs);
  // An ASSERT that fails inside arrange returns from that function alone. The failure is recorded,
  // but the run below still goes ahead on a half-arranged tree, so further mismatches under the
  // same trace may be mere consequences.
  c.arrange(fs);
  EXPECT_EQ(ensure(fs, c.runner, c.path, c.user), c.failure);
  // Looks the paths up after the run: where two directories were exchanged, a path means the one
  // that holds the name now.
  for (const auto& [path, owner] : c.owners) EXPECT_EQ(ownerOf(fs, path), owner) << path;
}

// Plants root's directory admin beside path, holding root's file, and has
// alice (a member of group team) exchange it with the directory the run
// makes at path, between the creation and the open.
std::function<void(ModelFiles&)> swapAfterCreation(std::string path) {
  // The path is captured by value because the returned function is called after this one's
  // parameter is gone.
  return [path](ModelFiles& fs) {
    // Replaces the last element: "/srv/shared/alice" gives "/srv/shared/admin". With both in one
    // directory, write permission there is enough to swap them. The path needs a slash, since
    // without one substr would return all of it and admin would land below path instead of beside
    // it.
    const std::string admin = path.substr(0, path.rfind('/')) + "/admin";
    fs.add(admin, kRoot, kRoot, 0755);
    // Keeps admin from being empty. An empty directory of root's in alice's tree is accepted as
    // the leftover of a failed run, so without the file the swap there could pass for that.
    fs.addFile(admin + "/notes", kRoot);
    // The hook's own variable last carries the name of the previous call from one call to the
    // next, hence mutable. The model is captured by reference and has to outlive the hook, which
    // holds in check, where it lives until the case ends.
    fs.beforeEachCall([&fs, path, admin, last = std::string()](std::string_view call) mutable {
      // The hook runs before the call it is told about, so at this point the directory exists but
      // has not been opened. The two calls must follow each other directly: with another one
      // between them the exchange would not take place and the case would test an undisturbed run.
      if (last == "makeDirectory" && call == "openChildDirectory") {
        // Done with alice's credentials, not root's, so it also shows that the tree's modes allow
        // it. Afterwards path names root's directory with its notes, and admin names the one the
        // run made.
        ASSERT_EQ(fs.exchange(kAliceUser, path, admin), 0u);
      }
      // Copied into a string, as the view need not stay valid after this call.
      last = std::string(call);
    });
  };
}

// Every case here expects a refusal, and its owners show that nothing was handed over and nothing
// made beyond the refused entry. Since the text says who could have placed that entry, a case also
// pins down which rule stopped the run.
TEST(EnsureOnModel, ShapesThatMoveWhatOthersOwnAreRefused) {
  // Builds an arrange step that renames with alice's own permissions. A result other than 0 means
  // that the tree did not allow the move, and the case would then not show what it claims. The
  // pointers are copied, not the texts, so pass string literals.
  const auto aliceMoves = [](const char* from, const char* to) {
    return [=](ModelFiles& fs) { ASSERT_EQ(fs.rename(kAliceUser, from, to), 0u) << from; };
  };
  const Case cases[] = {
      {"root's directory in alice's tree, with root's link, renamed onto the path",
       [](ModelFiles& fs) {
         // R is root's with mode 0755, so alice can't change the link inside it, but as owner of
         // /srv/alice she can rename R itself. Looking at the link's own directory would reveal
         // nothing; the refusal comes from the directory above, which the expected text names.
         fs.add("/srv/alice/R", kRoot, kRoot, 0755);
         fs.addLink("/srv/alice/R/shared", "/srv/sys/shared", kRoot);
         ASSERT_EQ(fs.rename(kAliceUser, "/srv/alice/R", "/srv/alice/inbox"), 0u);
       },
       kRootUser,
       "/srv/alice/inbox/shared",
       "alice",
       "can't create dir /srv/alice/inbox/shared: not following symbolic link /srv/alice/inbox/shared: uid "
       "4242 may "
       "rename entries of /srv/alice above it, and it leads to a directory owned by uid 0",
       {{"/srv/sys/shared", kRoot}}},
      {"the same, making a directory beyond the link",
       [](ModelFiles& fs) {
         // The link is a middle element this time. The refusal has to come when the link is met,
         // before anything beyond it is made, which the 99999 for /srv/sys/shared/new checks.
         fs.add("/srv/alice/R", kRoot, kRoot, 0755);
         fs.addLink("/srv/alice/R/shared", "/srv/sys/shared", kRoot);
         ASSERT_EQ(fs.rename(kAliceUser, "/srv/alice/R", "/srv/alice/inbox"), 0u);
       },
       kRootUser,
       "/srv/alice/inbox/shared/new",
       "alice",
       "can't create dir /srv/alice/inbox/shared/new: not following symbolic link /srv/alice/inbox/shared: "
       "uid 4242 "
       "may rename entries of /srv/alice above it, and it leads to a directory owned by uid 0",
       {{"/srv/sys/shared/new", 99999}}},
      {"root's directory in alice's tree, with root's file, is not handed to her",
       [](ModelFiles& fs) {
         // The file decides this case: the other test has an empty directory of root's in alice's
         // tree, and there it is handed to her.
         fs.add("/srv/alice/R", kRoot, kRoot, 0755);
         fs.addFile("/srv/alice/R/notes", kRoot);
       },
       kRootUser,
       "/srv/alice/R",
       "alice",
       "can't create dir /srv/alice/R: not using directory /srv/alice/R: it is owned by uid 0 and uid 4242 "
       "could "
       "have put it there",
       {{"/srv/alice/R", kRoot}}},
      // What this run made is its own only as far as the step that made
      // it: ".." climbs to what was there before.
      {"root's directory reached through \"..\" after a directory the run made",
       [](ModelFiles& fs) {
         // The walk makes /srv/alice/new, climbs back to /srv/alice and meets R, which was there
         // before the run. R is therefore judged as found, although the step before it was the
         // run's own work.
         fs.add("/srv/alice/R", kRoot, kRoot, 0755);
         fs.addFile("/srv/alice/R/notes", kRoot);
       },
       kRootUser,
       "/srv/alice/new/../R",
       "alice",
       "can't create dir /srv/alice/new/../R: not using directory /srv/alice/new/../R: it is owned by uid 0 "
       "and uid 4242 could have put it there",
       {{"/srv/alice/R", kRoot}, {"/srv/alice/new", kRoot}}},
      {"an empty directory of root's that bob may write, in alice's tree",
       [](ModelFiles& fs) { fs.add("/srv/alice/R", kRoot, kBob, 0775); },
       kRootUser,
       "/srv/alice/R",
       "alice",
       "can't create dir /srv/alice/R: not using directory /srv/alice/R: it is owned by uid 0 and uid 4242 "
       "could have put it there",
       {{"/srv/alice/R", kRoot}}},
      {"an empty directory of root's in a group directory",
       [](ModelFiles& fs) { fs.add("/srv/shared/alice", kRoot, kRoot, 0755); },
       kRootUser,
       "/srv/shared/alice",
       "alice",
       "can't create dir /srv/shared/alice: not using directory /srv/shared/alice: it is owned by uid 0 and "
       "any member of group 5000 could have put it there",
       {{"/srv/shared/alice", kRoot}}},
      {"root's directory exchanged for the one the run had just made, in a group directory",
       swapAfterCreation("/srv/shared/alice"),
       kRootUser,
       "/srv/shared/alice",
       "alice",
       "can't create dir /srv/shared/alice: not using directory /srv/shared/alice: it is owned by uid 0 and "
       "any member of group 5000 could have put it there",
       {{"/srv/shared/alice", kRoot}, {"/srv/shared/admin", kRoot}}},
      {"the same, as a parent: nothing is made inside root's directory",
       swapAfterCreation("/srv/shared/alice"),
       kRootUser,
       "/srv/shared/alice/inbox",
       "alice",
       "can't create dir /srv/shared/alice/inbox: not using directory /srv/shared/alice: it is owned by uid "
       "0 "
       "and any member of group 5000 could have put it there",
       {{"/srv/shared/alice/inbox", 99999}, {"/srv/shared/admin/inbox", 99999}}},
      {"root's directory exchanged for the one just made, in alice's tree",
       swapAfterCreation("/srv/alice/inbox"),
       kRootUser,
       "/srv/alice/inbox",
       "alice",
       "can't create dir /srv/alice/inbox: not using directory /srv/alice/inbox: it is owned by uid 0 and "
       "uid 4242 could have put it there",
       {{"/srv/alice/inbox", kRoot}}},
      // A link into alice's own directory is followed wherever it lies;
      // beyond it, everyone who could have placed the link counts.
      {"root's directory beyond bob's link into alice's tree",
       [](ModelFiles& fs) {
         // Bob's link itself is followed, because it leads to alice's own directory and the run
         // gives to alice. R is refused one step later, and the text blames group 5000 instead of
         // uid 4242, since any member could have placed the link through which R was reached.
         ASSERT_EQ(fs.symlinkAs(kBobUser, "/srv/alice", "/srv/shared/a"), 0u);
         fs.add("/srv/alice/R", kRoot, kRoot, 0755);
         fs.addFile("/srv/alice/R/notes", kRoot);
       },
       kRootUser,
       "/srv/shared/a/R/new",
       "alice",
       "can't create dir /srv/shared/a/R/new: not using directory /srv/shared/a/R: it is owned by uid 0 and "
       "any member of group 5000 could have put it there",
       {{"/srv/alice/R/new", 99999}}},
      {"the same link, in a run that gives to nobody",
       [](ModelFiles& fs) { ASSERT_EQ(fs.symlinkAs(kBobUser, "/srv/alice", "/srv/shared/a"), 0u); },
       kRootUser,
       "/srv/shared/a/new",
       "",
       "can't create dir /srv/shared/a/new: not following symbolic link /srv/shared/a: it lies in a "
       "directory "
       "that group 5000 may write, so any member of that group may have put it there",
       {{"/srv/alice/new", 99999}}},
      {"bob's link into alice's tree in a sticky world-writable directory",
       [](ModelFiles& fs) { ASSERT_EQ(fs.symlinkAs(kBobUser, "/srv/alice", "/tmp/a"), 0u); },
       kRootUser,
       "/tmp/a/new",
       "alice",
       "can't create dir /tmp/a/new: not following symbolic link /tmp/a: it is owned by uid 4343 and lies in "
       "a "
       "sticky world-writable directory owned by uid 0, where only the links of the directory's owner or of "
       "the running user are followed",
       {{"/srv/alice/new", 99999}}},
      // Where the file system keeps no birth times, what the run made is
      // judged as found.
      {"a new directory in a group directory, without birth times",
       [](ModelFiles& fs) { fs.keepBirthTimes(false); },
       kRootUser,
       "/srv/shared/alice",
       "alice",
       "can't create dir /srv/shared/alice: not using directory /srv/shared/alice: it is owned by uid 0 and "
       "any member of group 5000 could have put it there",
       {{"/srv/shared/alice", kRoot}}},
      {"bob's directory renamed in a group directory",
       aliceMoves("/srv/shared/bob", "/srv/shared/alice"),
       kRootUser,
       "/srv/shared/alice",
       "alice",
       "can't create dir /srv/shared/alice: not using directory /srv/shared/alice: it is owned by uid 4343 "
       "and any "
       "member of group 5000 could have put it there",
       {{"/srv/shared/alice", kBob}}},
      {"the same, onto a parent",
       aliceMoves("/srv/shared/bob", "/srv/shared/alice"),
       kRootUser,
       "/srv/shared/alice/inbox",
       "alice",
       "can't create dir /srv/shared/alice/inbox: not using directory /srv/shared/alice: it is owned by uid "
       "4343 and "
       "any member of group 5000 could have put it there",
       {{"/srv/shared/alice/inbox", 99999}}},
      {"bob's directory in a sticky directory that alice owns",
       [](ModelFiles& fs) {
         // In a sticky directory the directory's owner may still rename what others own. Alice
         // owns /srv/drop, so she can move bob's directory onto the name the run will use, and the
         // text names her alone although everyone may write there.
         fs.add("/srv/drop", kAlice, kAlice, 01777);
         fs.add("/srv/drop/bob", kBob, kBob, 0700);
         ASSERT_EQ(fs.rename(kAliceUser, "/srv/drop/bob", "/srv/drop/alice"), 0u);
       },
       kRootUser,
       "/srv/drop/alice",
       "alice",
       "can't create dir /srv/drop/alice: not using directory /srv/drop/alice: it is owned by uid 4343 and "
       "uid 4242 "
       "could have put it there",
       {{"/srv/drop/alice", kBob}}},
      {"a directory made for bob in alice's tree",
       [](ModelFiles& fs) {
         // Bob owns the inner directory, but alice owns its parent, which has no sticky bit, so
         // the rename is hers to make. The rule thus covers directories of any other user, not
         // just root's.
         fs.add("/srv/alice/proj", kAlice, kAlice, 0755);
         fs.add("/srv/alice/proj/bob", kBob, kBob, 0700);
         ASSERT_EQ(fs.rename(kAliceUser, "/srv/alice/proj/bob", "/srv/alice/proj/alice"), 0u);
       },
       kRootUser,
       "/srv/alice/proj/alice",
       "alice",
       "can't create dir /srv/alice/proj/alice: not using directory /srv/alice/proj/alice: it is owned by "
       "uid 4343 "
       "and uid 4242 could have put it there",
       {{"/srv/alice/proj/alice", kBob}}},
      {"root's link in a group directory, followed by a member's link to it",
       [](ModelFiles& fs) {
         // The chain is /srv/alice/in, /srv/shared/sys, /srv/sys/shared. Alice's link lies in her
         // own directory, while the second lies where group members may write. The text names the
         // second one, so a link reached through another link has to be judged by where it lies
         // itself.
         fs.addLink("/srv/shared/sys", "/srv/sys/shared", kRoot);
         fs.addLink("/srv/alice/in", "/srv/shared/sys", kAlice);
       },
       kRootUser,
       "/srv/alice/in",
       "alice",
       "can't create dir /srv/alice/in: not following symbolic link /srv/shared/sys: it lies in a directory "
       "that "
       "group 5000 may write, so any member of that group may have put it there",
       {{"/srv/sys/shared", kRoot}}},
      {"an access ACL that lets bob write",
       [](ModelFiles& fs) {
         // Going by mode 0775 alone, the owning group could write here. The ACL gives that right
         // to bob and sets owningGroup to false, so the expected text names uid 4343 and the ACL
         // instead of a group.
         const int dir = fs.add("/srv/acl", kRoot, kRoot, 0775);
         fs.node(dir).acl = sys::AccessAcl{.users = {kBob}, .groups = {}, .owningGroup = false};
         fs.addLink("/srv/acl/l", "/srv/sys/shared", kRoot);
         fs.add("/srv/acl/d", kRoot, kRoot, 0755);
       },
       kRootUser,
       "/srv/acl/l",
       "alice",
       "can't create dir /srv/acl/l: not following symbolic link /srv/acl/l: the access ACL of /srv/acl lets "
       "uid 4343 "
       "write there, and it leads to a directory owned by uid 0",
       {{"/srv/sys/shared", kRoot}}},
      // Anyone who may write a sticky directory may move a link into it
      // from elsewhere: root's link from alice's home, say.
      {"root's link in a sticky world-writable directory",
       [](ModelFiles& fs) { fs.addLink("/tmp/sys", "/srv/sys/shared", kRoot); },
       kRootUser,
       "/tmp/sys",
       "alice",
       "can't create dir /tmp/sys: not following symbolic link /tmp/sys: it lies in a directory that "
       "everyone "
       "may write, so anyone may have put it there",
       {{"/srv/sys/shared", kRoot}}},
  };
  for (const Case& c : cases) check(c);
}

// All cases but the last expect success, and their owners show how it is shared out: the last
// directory goes to the user, while parents made on the way stay with root. For /srv/alice/a/c, a
// keeps uid 0 and c becomes alice's. The last case is a refusal that a plain user meets as well.
TEST(EnsureOnModel, WhatHonestUsersRelyOnKeepsWorking) {
  const Case cases[] = {
      {"an administrator's links in root's directory, absolute and relative",
       [](ModelFiles& fs) {
         // Root alone may write /srv/links, so no one else can have placed its links, and they are
         // followed even to directories that root owns.
         fs.add("/srv/links", kRoot, kRoot, 0755);
         fs.addLink("/srv/links/abs", "/srv/sys/shared", kRoot);
         // A relative target starts from the directory the link lies in: /srv/links/rel leads to
         // /srv/links/../sys, so the path asked for ends at /srv/sys/shared.
         fs.addLink("/srv/links/rel", "../sys", kRoot);
       },
       kRootUser,
       "/srv/links/rel/shared",
       "alice",
       "",
       {{"/srv/sys/shared", kAlice}, {"/srv/sys", kRoot}}},
      {"alice's own links in her 0775 private-group tree",
       [](ModelFiles& fs) {
         // The group may write now, but it is kAlice, not kTeam, so this lets in nobody besides
         // alice. A rule that refused every group-writable directory would break homes set up like
         // this.
         fs.node(fs.find("/srv/alice")).mode = 0775;
         fs.add("/srv/alice/real", kAlice, kAlice, 0775);
         // The owners below name the places the link leads to: mine stands for real, so new and
         // deeper are made in /srv/alice/real.
         fs.addLink("/srv/alice/mine", "real", kAlice);
       },
       kRootUser,
       "/srv/alice/mine/new/deeper",
       "alice",
       "",
       {{"/srv/alice/real/new/deeper", kAlice}, {"/srv/alice/real/new", kRoot}}},
      {"root's link in alice's home into her own tree",
       [](ModelFiles& fs) {
         // Alice may write her home and so could have moved root's link there. It is followed all
         // the same because it leads to a directory she already owns; the first case of the other
         // test differs in leading to one of root's.
         fs.add("/srv/alice/public", kAlice, kAlice, 0755);
         fs.addLink("/srv/alice/www", "/srv/alice/public", kRoot);
       },
       kRootUser,
       "/srv/alice/www/site",
       "alice",
       "",
       {{"/srv/alice/public/site", kAlice}}},
      {"alice's link to her own directory inside root's tree",
       [](ModelFiles& fs) {
         // The reverse pairing: the link is alice's, but it lies in /srv/sys, where root alone may
         // write, and it leads to her own directory.
         fs.add("/srv/sys/alice", kAlice, kAlice, 0755);
         fs.addLink("/srv/sys/a", "/srv/sys/alice", kAlice);
       },
       kRootUser,
       "/srv/sys/a/x",
       "alice",
       "",
       {{"/srv/sys/alice/x", kAlice}}},
      {"a sibling under a parent an earlier run made in alice's tree",
       [](ModelFiles& fs) { ASSERT_EQ(ensure(fs, kRootUser, "/srv/alice/a/b", "alice"), ""); },
       kRootUser,
       "/srv/alice/a/c",
       "alice",
       "",
       {{"/srv/alice/a", kRoot}, {"/srv/alice/a/c", kAlice}}},
      {"an empty directory of root's in alice's tree, as a failed run leaves it",
       [](ModelFiles& fs) {
         // The unknown login stops this first run after its directories are made, leaving inbox
         // empty and root's. The second run has to take it over, or one mistyped login would block
         // the path for good.
         ASSERT_EQ(ensure(fs, kRootUser, "/srv/alice/a/inbox", "nobody"), "user: unknown user nobody");
       },
       kRootUser,
       "/srv/alice/a/inbox",
       "alice",
       "",
       {{"/srv/alice/a", kRoot}, {"/srv/alice/a/inbox", kAlice}}},
      {"a new directory in alice's tree, without birth times",
       [](ModelFiles& fs) { fs.keepBirthTimes(false); },
       kRootUser,
       "/srv/alice/a/inbox",
       "alice",
       "",
       {{"/srv/alice/a", kRoot}, {"/srv/alice/a/inbox", kAlice}}},
      {"links into alice's own directory, bob's in a group directory and root's in an open one",
       [](ModelFiles& fs) {
         // The chain is /srv/open/a, /srv/shared/a, /srv/alice. Anyone could replace the first
         // link and any group member the second, but both end at alice's own directory, so a run
         // that gives to alice follows them and makes /srv/alice/inbox/mail.
         ASSERT_EQ(fs.symlinkAs(kBobUser, "/srv/alice", "/srv/shared/a"), 0u);
         fs.add("/srv/open", kRoot, kRoot, 0777);
         fs.addLink("/srv/open/a", "/srv/shared/a", kRoot);
       },
       kRootUser,
       "/srv/open/a/inbox/mail",
       "alice",
       "",
       {{"/srv/alice/inbox", kRoot}, {"/srv/alice/inbox/mail", kAlice}}},
      {"an existing root directory under root's parents",
       [](ModelFiles& fs) { fs.add("/srv/sys/data", kRoot, kRoot, 0750); },
       kRootUser,
       "/srv/sys/data",
       "alice",
       "",
       {{"/srv/sys/data", kAlice}}},
      {"alice's own directory in the group directory, and below it",
       [](ModelFiles& fs) { fs.add("/srv/shared/alice", kAlice, kTeam, 02775); },
       kRootUser,
       "/srv/shared/alice/inbox",
       "alice",
       "",
       {{"/srv/shared/alice/inbox", kAlice}}},
      // As a plain user: root is trusted whoever runs the walk.
      {"alice through root's link in root's directory",
       [](ModelFiles& fs) {
         // The user is empty here, so the new directory is alice's because she makes it, not
         // because it is handed over.
         fs.add("/srv/links", kRoot, kRoot, 0755);
         fs.add("/srv/alice/x", kAlice, kAlice, 0755);
         fs.addLink("/srv/links/mine", "/srv/alice/x", kRoot);
       },
       kAliceUser,
       "/srv/links/mine/new",
       "",
       "",
       {{"/srv/alice/x/new", kAlice}}},
      {"alice in root's directory that bob's link may not lead out of",
       [](ModelFiles& fs) { ASSERT_EQ(fs.symlinkAs(kBobUser, "/srv/bob", "/tmp/b"), 0u); },
       kAliceUser,
       "/tmp/b/x",
       "",
       "can't create dir /tmp/b/x: not following symbolic link /tmp/b: it is owned by uid 4343 and lies in a "
       "sticky "
       "world-writable directory owned by uid 0, where only the links of the directory's owner or of the "
       "running "
       "user are followed",
       {}},
  };
  for (const Case& c : cases) check(c);
}

}  // namespace
}  // namespace fshelper
