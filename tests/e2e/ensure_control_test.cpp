// Who controls a place on the path of fs.ensureDirWritable, run by root for
// alice: an entry is used only when nobody but root and its owner could have
// put it where it is, or when it is alice's own; a link only when those who
// could have placed it own where it leads. Each arrangement below is made
// before the run and again while runs go on; what is not alice's keeps its
// owner and its entries either way.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ensure_attack.h"

namespace fshelper::e2e {
namespace {

using std::chrono::milliseconds;

std::string uidText(uid_t uid) { return "uid " + std::to_string(uid); }
std::string groupMembers(gid_t group) { return "any member of group " + std::to_string(group); }

std::string directoryRefused(const std::string& directory, uid_t owner, const std::string& who) {
  return "not using directory " + directory + ": it is owned by " + uidText(owner) + " and " + who +
         " could have put it there";
}

std::string linkArrangedAbove(const std::string& link, const std::string& who, const std::string& above,
                              uid_t targetOwner) {
  return "not following symbolic link " + link + ": " + who + " may rename entries of " + above +
         " above it, and it leads to a directory owned by " + uidText(targetOwner);
}

std::string procLinkRefused(const std::string& link) {
  return "not following symbolic link " + link +
         ": it lies on the proc file system, whose links stand for what a process holds, not for a path";
}

class EnsureControl : public EnsureAttack {
 protected:
  void SetUp() override {
    EnsureAttack::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // What root keeps for itself, which no run for alice may give away.
    makeDirectory("sys", 0, 0755);
    makeDirectory("sys/shared", 0, 0755);
  }
};

// An arrangement: the tree as its owners made it, with a decoy of alice's
// in the requested place; alice then exchanges the decoy with what she
// brings in.
struct Shape {
  std::function<void()> arrange;
  std::string decoy;
  std::string broughtIn;
  std::vector<Attempt> attempts;
};

class ArrangedByOthers : public EnsureControl, public ::testing::WithParamInterface<std::string> {
 protected:
  Shape shape(const std::string& name) {
    const std::string inbox = home_ + "/inbox";
    const std::string byAlice = uidText(kAlice);
    if (name == "RootsDirectoryHoldingRootsLink") {
      // An administrator's directory in alice's home, with a link to what
      // root keeps; alice renames it to the name a run is asked for.
      return {[=, this] {
                makeDirectory(home_ + "/R", 0, 0755);
                ASSERT_TRUE(plantLink(path("sys/shared"), home_ + "/R/shared", 0));
                makeDirectory(inbox, kAlice, 0755);
                makeDirectory(inbox + "/shared", kAlice, 0755);
              },
              inbox,
              home_ + "/R",
              {{inbox, directoryRefused(inbox, 0, byAlice), ""},
               {inbox + "/shared", linkArrangedAbove(inbox + "/shared", byAlice, home_, 0), ""},
               {inbox + "/shared/new", linkArrangedAbove(inbox + "/shared", byAlice, home_, 0), ""}}};
    }
    if (name == "RootsDirectoryInsideOneOfHers") {
      // The same directory of root's, moved with one of hers above it.
      return {[=, this] {
                makeDirectory(home_ + "/proj", kAlice, 0755);
                makeDirectory(home_ + "/proj/R", 0, 0755);
                ASSERT_TRUE(plantLink(path("sys/shared"), home_ + "/proj/R/shared", 0));
                makeDirectory(inbox, kAlice, 0755);
                makeDirectory(inbox + "/R", kAlice, 0755);
              },
              inbox,
              home_ + "/proj",
              {{inbox + "/R", directoryRefused(inbox + "/R", 0, byAlice), ""},
               {inbox + "/R/shared", linkArrangedAbove(inbox + "/R/shared", byAlice, home_, 0), ""}}};
    }
    // Bob's directory (or root's) where alice may rename it: her decoy is
    // "alice" beside it.
    const auto besideBob = [&](const std::string& parent, uid_t parentOwner, mode_t mode, gid_t group,
                               const std::string& brought, uid_t owner, const std::string& who) {
      const std::string mine = path(parent + "/alice");
      return Shape{[=, this] {
                     makeDirectory(parent, parentOwner, mode, group);
                     makeDirectory(parent + "/" + brought, owner, 0700);
                     ASSERT_TRUE(writeFile(path(parent + "/" + brought + "/notes"), "private"));
                     makeDirectory(parent + "/alice", kAlice, 0755);
                   },
                   mine,
                   path(parent + "/" + brought),
                   {{mine, directoryRefused(mine, owner, who), ""},
                    // Onto a parent: nothing is made inside.
                    {mine + "/inbox", directoryRefused(mine, owner, who), ""},
                    // From a working directory there: what lies below it is
                    // judged as well.
                    {"alice", directoryRefused("alice", owner, who), path(parent)}}};
    };
    if (name == "BobsDirectoryInAGroupDirectory") {
      return besideBob("shared", 0, 02775, kTeam, "bob", kBob, groupMembers(kTeam));
    }
    if (name == "RootsDirectoryInAGroupDirectory") {
      return besideBob("shared", 0, 02775, kTeam, "sys", 0, groupMembers(kTeam));
    }
    if (name == "BobsDirectoryInAWorldWritableDirectory") {
      return besideBob("open", 0, 0777, 0, "bob", kBob, "anyone");
    }
    if (name == "BobsDirectoryInHerStickyDropDirectory") {
      // Its owner may rename every entry of a sticky directory.
      return besideBob("drop", kAlice, 01777, 0, "bob", kBob, byAlice);
    }
    if (name != "BobsDirectoryMadeInHerTree") ADD_FAILURE() << "no arrangement " << name;
    // A directory the service made for bob inside alice's tree.
    const std::string mine = home_ + "/proj/alice";
    return {[=, this] {
              makeDirectory(home_ + "/proj", kAlice, 0755);
              expectSuccess(ensure({"-path", home_ + "/proj/bob", "-username", "bob"}, asRoot()));
              ASSERT_EQ(ownerOf(home_ + "/proj/bob"), kBob);
              makeDirectory(mine, kAlice, 0755);
            },
            mine,
            home_ + "/proj/bob",
            {{mine, directoryRefused(mine, kBob, byAlice), ""},
             {mine + "/inbox", directoryRefused(mine, kBob, byAlice), ""}}};
  }
};

TEST_P(ArrangedByOthers, IsRefusedWhenMadeBeforeTheRun) {
  const Shape arranged = shape(GetParam());
  arranged.arrange();
  if (HasFatalFailure()) return;
  UntouchedDirectories untouched(path(""));
  if (HasFatalFailure()) return;
  ASSERT_TRUE(asAlice([&] { return exchange(arranged.decoy, arranged.broughtIn); }));
  for (const Attempt& attempt : arranged.attempts) {
    SCOPED_TRACE(attempt.dirPath);
    expectFailure(
        ensure({"-path", attempt.dirPath, "-username", "alice"}, asRoot().in(attempt.workingDirectory)),
        "can't create dir " + attempt.dirPath + ": " + attempt.refusal);
  }
  EXPECT_EQ(untouched.changesUndone(), std::vector<std::string>());

  // With her decoy back in place the same runs give alice her own.
  ASSERT_TRUE(asAlice([&] { return exchange(arranged.decoy, arranged.broughtIn); }));
  for (const Attempt& attempt : arranged.attempts) {
    SCOPED_TRACE(attempt.dirPath);
    expectSuccess(
        ensure({"-path", attempt.dirPath, "-username", "alice"}, asRoot().in(attempt.workingDirectory)));
  }
  EXPECT_EQ(untouched.changesUndone(), std::vector<std::string>());
}

TEST_P(ArrangedByOthers, IsRefusedWhenMadeDuringTheRun) {
  const Shape arranged = shape(GetParam());
  arranged.arrange();
  if (HasFatalFailure()) return;
  UntouchedDirectories untouched(path(""));
  if (HasFatalFailure()) return;
  UserProcess alice(
      kAlice, [] { return true; }, [&](int) { exchange(arranged.decoy, arranged.broughtIn); }, kLongestRace);
  raceAgainst(alice, arranged.attempts, untouched, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Shapes, ArrangedByOthers,
                         ::testing::Values("RootsDirectoryHoldingRootsLink", "RootsDirectoryInsideOneOfHers",
                                           "BobsDirectoryInAGroupDirectory",
                                           "RootsDirectoryInAGroupDirectory",
                                           "BobsDirectoryInAWorldWritableDirectory",
                                           "BobsDirectoryInHerStickyDropDirectory",
                                           "BobsDirectoryMadeInHerTree"),
                         [](const ::testing::TestParamInfo<std::string>& shape) { return shape.param; });

// A process of alice's holds root's directory open and makes itself
// non-dumpable: the kernel then shows its descriptors' directory and links
// in /proc as root's.
class ProcessLinks : public EnsureControl {
 protected:
  static constexpr int kHeld = 100;

  // Opens alice's own directory and root's, holding root's at kHeld.
  std::function<bool()> holdRootsDirectory() {
    return [this] {
      own_ = open((home_ + "/own").c_str(), O_RDONLY | O_DIRECTORY);
      roots_ = open(path("sys/shared").c_str(), O_RDONLY | O_DIRECTORY);
      return own_ >= 0 && roots_ >= 0 && dup2(roots_, kHeld) == kHeld && prctl(PR_SET_DUMPABLE, 0) == 0;
    };
  }

  std::vector<Attempt> attempts(pid_t holder) const {
    const std::string link = "/proc/" + std::to_string(holder) + "/fd/" + std::to_string(kHeld);
    return {{link, procLinkRefused(link), ""}, {link + "/new", procLinkRefused(link), ""}};
  }

  // In the holder's own memory.
  int own_ = -1;
  int roots_ = -1;
};

TEST_F(ProcessLinks, AreNotFollowed) {
  makeDirectory(home_ + "/own", kAlice, 0755);
  UntouchedDirectories untouched(path(""));
  UserProcess holder(
      kAlice, holdRootsDirectory(), [](int) {}, milliseconds(0));
  ASSERT_TRUE(holder.ready());
  const std::vector<Attempt> runs = attempts(holder.pid());
  ASSERT_EQ(ownerOf(runs.front().dirPath, false), 0u);
  for (const Attempt& attempt : runs) {
    SCOPED_TRACE(attempt.dirPath);
    expectFailure(ensure({"-path", attempt.dirPath, "-username", "alice"}, asRoot()),
                  "can't create dir " + attempt.dirPath + ": " + attempt.refusal);
  }
  EXPECT_EQ(untouched.changesUndone(), std::vector<std::string>());
}

TEST_F(ProcessLinks, AreNotFollowedWhileTheirTargetChanges) {
  // The descriptor stands for alice's own directory and root's in turn.
  makeDirectory(home_ + "/own", kAlice, 0755);
  UntouchedDirectories untouched(path(""));
  UserProcess holder(
      kAlice, holdRootsDirectory(), [this](int round) { dup2(round % 2 == 0 ? own_ : roots_, kHeld); },
      kLongestRace);
  raceAgainst(holder, attempts(holder.pid()), untouched,
              "a descriptor of root's directory and of hers in turn");
}

}  // namespace
}  // namespace fshelper::e2e
