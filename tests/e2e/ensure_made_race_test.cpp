// The window between a creation of fs.ensureDirWritable and its open: a
// user who may rename entries of the parent puts root's directory (admin,
// holding root's file) in the place of the directory the run has just made,
// while runs for alice go on. The run takes as its own only what its
// creation made (its birth time says so), so each run ends with a directory
// that it made, or refuses what it found; root's directory keeps its owner
// and its entries. The same arrangements made before a run are refused, and
// a run that meets no one makes and hands over as ever.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "ensure_attack.h"

namespace fshelper::e2e {
namespace {

// How the mover puts root's directory in the new one's place.
enum class Swap {
  // Exchanges the two in one step (renameat2 with RENAME_EXCHANGE).
  kExchange,
  // Removes the new, still empty directory, renames root's into its place,
  // and back.
  kRemoveAndRename,
};

struct Shape {
  // The directory that holds both, as made: owner, mode and group.
  std::string parent;
  uid_t parentOwner;
  mode_t parentMode;
  gid_t parentGroup;
  // What the runs ask for: the new directory, or a directory inside it.
  std::string below;
  uid_t mover;
  Swap swap;
  // Who could have put root's directory there, as a refusal names them.
  std::string who;
};

Shape shapeNamed(const std::string& name) {
  if (name == "InAGroupDirectory")
    return {"shared", 0, 02775, kTeam, "", kAlice, Swap::kExchange, "any member of group 5000"};
  if (name == "AsAParentInAGroupDirectory") {
    return {"shared", 0, 02775, kTeam, "/inbox", kAlice, Swap::kExchange, "any member of group 5000"};
  }
  if (name == "InAWorldWritableDirectory") return {"open", 0, 0777, 0, "", kBob, Swap::kExchange, "anyone"};
  if (name == "InHerOwnTree")
    return {"srv/alice/own", kAlice, 0755, 0, "", kAlice, Swap::kExchange, "uid 4242"};
  if (name != "RemovedAndReplacedInHerOwnTree") ADD_FAILURE() << "no shape " << name;
  return {"srv/alice/own", kAlice, 0755, 0, "", kAlice, Swap::kRemoveAndRename, "uid 4242"};
}

// The names in a held directory, "." and ".." left out.
std::vector<std::string> namesIn(int fd) {
  std::vector<std::string> names;
  const int own = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = own >= 0 ? fdopendir(own) : nullptr;
  if (dir == nullptr) return {"(unreadable)"};
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

class MadeDirectoryWindow : public EnsureAttack, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    EnsureAttack::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    shape_ = shapeNamed(GetParam());
    makeDirectory(shape_.parent, shape_.parentOwner, shape_.parentMode, shape_.parentGroup);
    makeDirectory(shape_.parent + "/admin", 0, 0755);
    ASSERT_TRUE(writeFile(path(shape_.parent + "/admin/notes"), "root's"));
    admin_ = open(path(shape_.parent + "/admin").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(admin_, 0);
    struct stat status {};
    ASSERT_EQ(fstat(admin_, &status), 0);
    adminInode_ = status.st_ino;
  }
  void TearDown() override {
    if (admin_ >= 0) close(admin_);
    EnsureAttack::TearDown();
  }

  std::string mine() const { return path(shape_.parent + "/alice"); }
  std::string adminPath() const { return path(shape_.parent + "/admin"); }
  std::string request() const { return mine() + shape_.below; }
  std::string refusal() const {
    return "can't create dir " + request() + ": not using directory " + mine() +
           ": it is owned by uid 0 and " + shape_.who + " could have put it there";
  }

  // A change to root's directory, undone; empty when there was none.
  std::string adminChangeUndone() {
    std::string change;
    struct stat status {};
    EXPECT_EQ(fstat(admin_, &status), 0);
    if (status.st_uid != 0) {
      change = "given to uid " + std::to_string(status.st_uid);
      EXPECT_EQ(fchown(admin_, 0, static_cast<gid_t>(-1)), 0);
    }
    for (const std::string& name : namesIn(admin_)) {
      if (name == "notes") continue;
      change += (change.empty() ? "" : ", ") + std::string("got ") + name;
      std::error_code ignored;
      std::filesystem::remove_all("/proc/self/fd/" + std::to_string(admin_) + "/" + name, ignored);
    }
    return change;
  }

  // Root's directory back at its name, and nothing at the requested one,
  // whatever the mover does meanwhile: it can move nothing once one of the
  // two names is free. Only an empty directory is removed by name (root's
  // always holds its file); what a new one holds is removed through a
  // handle on it.
  void putBack() {
    std::string last;
    for (int round = 0; round < 1000; ++round) {
      struct stat at {};
      const bool mineThere = lstat(mine().c_str(), &at) == 0;
      const bool mineIsAdmin = mineThere && at.st_ino == adminInode_;
      const bool adminThere = lstat(adminPath().c_str(), &at) == 0;
      const bool adminIsAdmin = adminThere && at.st_ino == adminInode_;
      if (adminIsAdmin && !mineThere) return;
      if (mineThere && !mineIsAdmin) {
        removeNew(mine());
      } else if (adminThere && !adminIsAdmin) {
        removeNew(adminPath());
      } else if (mineIsAdmin) {
        renameat2(AT_FDCWD, mine().c_str(), AT_FDCWD, adminPath().c_str(), RENAME_NOREPLACE);
      }
      last = std::string(mineThere ? "alice there" : "no alice") + (mineIsAdmin ? " (root's)" : "") + ", " +
             (adminThere ? "admin there" : "no admin") + (adminIsAdmin ? " (root's)" : "") + ": " +
             std::strerror(errno);
    }
    ADD_FAILURE() << "could not put root's directory back: " << last;
  }

  // The new directory at name, which holds at most a directory of its own.
  void removeNew(const std::string& name) const {
    const int fd = open(name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    struct stat status {};
    if (fstat(fd, &status) == 0 && status.st_ino != adminInode_) {
      for (const std::string& inner : namesIn(fd)) unlinkat(fd, inner.c_str(), AT_REMOVEDIR);
    }
    close(fd);
    rmdir(name.c_str());
  }

  // The mover's step, as fast as it can.
  std::function<void(int)> moverStep() const {
    const std::string made = mine();
    const std::string roots = adminPath();
    if (shape_.swap == Swap::kExchange) {
      return [=](int) { renameat2(AT_FDCWD, made.c_str(), AT_FDCWD, roots.c_str(), RENAME_EXCHANGE); };
    }
    return [=](int) {
      if (rmdir(made.c_str()) == 0)
        renameat2(AT_FDCWD, roots.c_str(), AT_FDCWD, made.c_str(), RENAME_NOREPLACE);
      renameat2(AT_FDCWD, made.c_str(), AT_FDCWD, roots.c_str(), RENAME_NOREPLACE);
    };
  }

  Shape shape_;
  int admin_ = -1;
  ino_t adminInode_ = 0;
};

TEST_P(MadeDirectoryWindow, RootsDirectoryPutThereBeforeTheRunIsRefused) {
  // Without anyone in the way, the run makes the directory and hands it over.
  expectSuccess(ensure({"-path", request(), "-username", "alice"}, asRoot()));
  EXPECT_EQ(ownerOf(request()), kAlice);
  putBack();
  ASSERT_TRUE(asUser(shape_.mover, [&] { return rename(adminPath().c_str(), mine().c_str()) == 0; }));
  expectFailure(ensure({"-path", request(), "-username", "alice"}, asRoot()), refusal());
  ASSERT_TRUE(asUser(shape_.mover, [&] { return rename(mine().c_str(), adminPath().c_str()) == 0; }));
  EXPECT_EQ(adminChangeUndone(), "");
}

TEST_P(MadeDirectoryWindow, RootsDirectorySwappedInAfterTheCreationIsNeverTakenAsMade) {
  UserProcess mover(
      shape_.mover, [] { return true; }, moverStep(), kLongestRace);
  ASSERT_TRUE(mover.ready());
  int runs = 0, successes = 0, refusals = 0, lost = 0, givenAway = 0;
  // Where the mover removes the new directory before the run opens it, the
  // ownership change says it is gone.
  const std::string gone = failureLine("chown " + request() + ": no such file or directory");
  std::vector<std::string> others;
  std::vector<std::string> changes;
  // At least 1 s and 20 runs, at most 1,000, as the other races.
  const auto start = std::chrono::steady_clock::now();
  const auto enough = [&] {
    return runs >= 1000 ||
           (runs >= 20 && std::chrono::steady_clock::now() - start >= std::chrono::seconds(1));
  };
  for (; mover.stepping() && !enough(); ++runs) {
    const Outcome outcome = ensure({"-path", request(), "-username", "alice"}, asRoot());
    if (outcome.status == 0 && outcome.err.empty()) {
      ++successes;
    } else if (outcome.status == 2 && outcome.err.starts_with(failureLine(refusal()))) {
      ++refusals;
    } else if (shape_.swap == Swap::kRemoveAndRename && outcome.status == 2 &&
               outcome.err.starts_with(gone)) {
      ++lost;
    } else if (others.size() < 4) {
      others.push_back("status " + std::to_string(outcome.status) + ", " + outcome.setupError +
                       outcome.err.substr(0, outcome.err.find('\n')));
    }
    if (const std::string change = adminChangeUndone(); !change.empty()) {
      ++givenAway;
      if (changes.size() < 4) changes.push_back(change);
    }
    putBack();
  }
  mover.stop();
  if (const std::string change = adminChangeUndone(); !change.empty()) {
    ++givenAway;
    changes.push_back(change);
  }
  std::printf(
      "%s: %d runs, %d succeeded, %d refused, %d found the new directory gone, %d gave root's directory "
      "away\n",
      GetParam().c_str(), runs, successes, refusals, lost, givenAway);
  EXPECT_GT(runs, 0);
  EXPECT_EQ(changes, std::vector<std::string>());
  EXPECT_EQ(others, std::vector<std::string>());
}

INSTANTIATE_TEST_SUITE_P(Shapes, MadeDirectoryWindow,
                         ::testing::Values("InAGroupDirectory", "AsAParentInAGroupDirectory",
                                           "InAWorldWritableDirectory", "InHerOwnTree",
                                           "RemovedAndReplacedInHerOwnTree"),
                         [](const ::testing::TestParamInfo<std::string>& shape) { return shape.param; });

TEST_F(EnsureAttack, WhatTheRunMadeIsItsOwnOnlyUpToTheNextStep) {
  // Through ".." after a directory the run made: root's directory beside
  // it is judged as any other, not as made.
  makeDirectory(home_ + "/R", 0, 0755);
  ASSERT_TRUE(writeFile(home_ + "/R/notes", "root's"));
  const std::string request = home_ + "/new/../R";
  expectFailure(ensure({"-path", request, "-username", "alice"}, asRoot()),
                "can't create dir " + request + ": not using directory " + request +
                    ": it is owned by uid 0 and uid 4242 could have put it there");
  EXPECT_EQ(ownerOf(home_ + "/R"), 0u);
  EXPECT_EQ(ownerOf(home_ + "/new"), 0u);
}

}  // namespace
}  // namespace fshelper::e2e
