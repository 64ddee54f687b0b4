// fs.ensureDirWritable run by root for a user inside a tree that the user
// controls, while that user swaps parts of the path during the run: the run
// hands over what it made or found, never a directory of root's that the
// user swapped in.
#include "ensure_attack.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace fshelper::e2e {
namespace {

TEST_F(EnsureAttack, ADirectorySwappedAfterItsCreationIsTheOneHandedOver) {
  const std::string inbox = home_ + "/inbox";
  const Outcome outcome = heldRun({"-path", inbox, "-username", "alice"}, [&] {
    ASSERT_TRUE(asAlice([&] {
      return rename(inbox.c_str(), (home_ + "/made").c_str()) == 0 &&
             symlink(path("rootdir").c_str(), inbox.c_str()) == 0;
    }));
  });
  expectSuccess(outcome);
  EXPECT_EQ(ownerOf(path("rootdir")), 0u);
  EXPECT_EQ(ownerOf(home_ + "/made"), kAlice);
}

TEST_F(EnsureAttack, AnIntermediateSwappedForALinkDoesNotRedirectTheChange) {
  // a/b/c made by the run; a then swapped for a link to root's rootdir,
  // which holds b/c too.
  const Outcome outcome = heldRun({"-path", home_ + "/a/b/c", "-username", "alice"}, [&] {
    ASSERT_TRUE(asAlice([&] {
      return rename((home_ + "/a").c_str(), (home_ + "/made").c_str()) == 0 &&
             symlink(path("rootdir").c_str(), (home_ + "/a").c_str()) == 0;
    }));
  });
  expectSuccess(outcome);
  EXPECT_EQ(ownerOf(path("rootdir/b/c")), 0u);
  EXPECT_EQ(ownerOf(home_ + "/made/b/c"), kAlice);
  EXPECT_EQ(ownerOf(home_ + "/made/b"), 0u);
}

TEST_F(EnsureAttack, AnExistingDirectorySwappedDuringTheLookupKeepsItsOwner) {
  const std::string inbox = home_ + "/inbox";
  ASSERT_TRUE(asAlice([&] { return mkdir(inbox.c_str(), 0755) == 0; }));
  const Outcome outcome = heldRun({"-path", inbox, "-username", "alice"}, [&] {
    ASSERT_TRUE(asAlice([&] {
      return rename(inbox.c_str(), (home_ + "/old").c_str()) == 0 &&
             symlink(path("rootdir").c_str(), inbox.c_str()) == 0;
    }));
  });
  expectSuccess(outcome);
  EXPECT_EQ(ownerOf(path("rootdir")), 0u);
  EXPECT_EQ(ownerOf(home_ + "/old"), kAlice);
}

TEST_F(EnsureAttack, RootsLinkMovedInDuringTheLookupIsNotTheOneHandedOver) {
  // An administrator's link that alice keeps in her tree, moved into the
  // place of the directory the run made, or of one that was there.
  ASSERT_TRUE(asAlice([&] { return mkdir((home_ + "/x").c_str(), 0755) == 0; }));
  const std::string inbox = home_ + "/inbox";
  for (const bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "an existing directory" : "a directory the run made");
    ASSERT_TRUE(plantLink(path("rootdir"), home_ + "/x/shared", 0));
    if (existing) {
      ASSERT_TRUE(asAlice([&] { return mkdir(inbox.c_str(), 0755) == 0; }));
    }
    const Outcome outcome = heldRun({"-path", inbox, "-username", "alice"}, [&] {
      ASSERT_TRUE(asAlice([&] {
        return rename(inbox.c_str(), (home_ + "/made").c_str()) == 0 &&
               rename((home_ + "/x/shared").c_str(), inbox.c_str()) == 0;
      }));
    });
    expectSuccess(outcome);
    EXPECT_EQ(ownerOf(path("rootdir")), 0u);
    EXPECT_EQ(ownerOf(home_ + "/made"), kAlice);
    ASSERT_EQ(unlink(inbox.c_str()), 0);
    ASSERT_EQ(rmdir((home_ + "/made").c_str()), 0);
  }
}

TEST_F(EnsureAttack, RacingSwapsNeverHandOverRootsDirectory) {
  const std::string inbox = home_ + "/inbox";
  // Alice's own link to root's directory, swapped in and out.
  race(
      inbox, path("rootdir"),
      [&](int round) {
        const std::string away = home_ + "/away" + std::to_string(round % 4);
        rmdir(away.c_str());
        rename(inbox.c_str(), away.c_str());
        symlink(path("rootdir").c_str(), inbox.c_str());
        unlink(inbox.c_str());
      },
      "swapping inbox for alice's link");
  // Root's link, exchanged with her inbox in one step.
  ASSERT_TRUE(plantLink(path("empty"), home_ + "/shared", 0));
  rmdir(inbox.c_str());
  ASSERT_TRUE(asAlice([&] { return mkdir(inbox.c_str(), 0755) == 0; }));
  race(
      inbox, path("empty"),
      [&](int) {
        renameat2(AT_FDCWD, inbox.c_str(), AT_FDCWD, (home_ + "/shared").c_str(), RENAME_EXCHANGE);
      },
      "exchanging inbox with root's link");
}

}  // namespace
}  // namespace fshelper::e2e
