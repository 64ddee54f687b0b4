// The path walk against the system's own resolution: random small trees of
// directories, files and symbolic links (relative, absolute, "..", chains,
// loops, dangling), random paths through them; the walk must end on the
// object that open(O_PATH) ends on, or fail with the same error.
//
// Runs as root in a child process with a private mount namespace, rooted
// (chroot) in a scratch tmpfs of its own, so that the trees are the test's
// alone and every directory above them is its own root's: the walk judges
// links by everyone who could have arranged the way to them, and a real /
// may belong to someone else (to an unmapped id, in a user namespace of
// `unshare -Urm`). Skips otherwise.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/openat2.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "error_text.h"
#include "errors/sys_error.h"
#include "fs/path_walk.h"
#include "platform/files.h"
#include "platform/linux/errno_translation.h"
#include "privileges.h"
#include "scratch_dir.h"
#include "unit/linux/child_report.h"

namespace fshelper {
namespace {

// What a resolution gave: "dev:ino" of the object, or the error's text.
std::string outcomeOf(int fd) {
  if (fd < 0) return std::string(sys::sysErrorFromErrno(errno)->text());
  struct stat status {};
  fstat(fd, &status);
  close(fd);
  return std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
}

// A lookup that has to leave the kernel's lock-free walk for the locked one
// starts again, but keeps counting the links the first walk followed; any
// mount or unmount anywhere on the machine sends a walk that way. So near
// the limit of 40 a lookup may fail with too many links where one walk would
// not. A lookup confined to the cache (RESOLVE_CACHED) fails with EAGAIN
// instead of starting again, so its count is that of one walk: it decides
// every "too many links". It cannot finish where an entry is missing
// (tmpfs keeps no negative entries), so then the plain lookup is asked
// again, until it says something else.
std::string kernelResolution(const std::string& path) {
  const std::string tooMany = sysErrorText(errc::kTooManyLinks);
  std::string outcome;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    outcome = outcomeOf(open(path.c_str(), O_PATH | O_CLOEXEC));
    if (outcome != tooMany) return outcome;
    open_how how{.flags = O_PATH | O_CLOEXEC, .mode = 0, .resolve = RESOLVE_CACHED};
    const int fd = static_cast<int>(syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how));
    if (fd >= 0 || errno != EAGAIN) return outcomeOf(fd);
  }
  return outcome;
}

std::string walkResolution(const std::string& path) {
  AccountFileGroups groups;
  PathWalk walk(sys::systemFiles(), groups, 0);
  const PathWalk::Lookup entry = walk.resolve(path);
  const auto* found = std::get_if<PathWalk::Found>(&entry);
  if (found == nullptr) return std::string(errorOf(entry)->text());
  const Result<sys::FileStatus> status = sys::statusOf(found->handle);
  if (!status) return "status: " + errorText(status);
  return std::to_string(status->device) + ":" + std::to_string(status->inode);
}

class RandomTree {
 public:
  RandomTree(std::string base, unsigned seed) : base_(std::move(base)), random_(seed) {}

  void build() {
    directories_ = {""};
    for (int i = 0; i < 6; ++i) {
      const std::string dir = join(pick(directories_), "d" + std::to_string(i));
      mkdir((base_ + "/" + dir).c_str(), 0755);
      directories_.push_back(dir);
      names_.push_back("d" + std::to_string(i));
    }
    for (int i = 0; i < 2; ++i) {
      const std::string file = join(pick(directories_), "f" + std::to_string(i));
      close(open((base_ + "/" + file).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
      names_.push_back("f" + std::to_string(i));
    }
    for (int i = 0; i < 8; ++i) names_.push_back("l" + std::to_string(i));
    for (int i = 0; i < 8; ++i) {
      const std::string link = join(pick(directories_), "l" + std::to_string(i));
      symlink(linkText().c_str(), (base_ + "/" + link).c_str());
    }
    // A chain of 42 links in the base: c0 is 42 links from d0, c2 40.
    for (int i = 0; i < 42; ++i) {
      const std::string next = i == 41 ? "d0" : "c" + std::to_string(i + 1);
      symlink(next.c_str(), (base_ + "/c" + std::to_string(i)).c_str());
    }
    for (const char* chain : {"c0", "c1", "c2", "c3"}) names_.push_back(chain);
  }

  // A path into the tree, absolute or relative to the base.
  std::string path() {
    std::string text = chance(2) ? base_ + "/" : "";
    text += components(1 + static_cast<int>(random_() % 5));
    const char* endings[] = {"", "", "/", "//", "/.", "/.."};
    return text + endings[random_() % 6];
  }

 private:
  std::string linkText() {
    switch (random_() % 6) {
      case 0:
        return base_ + "/" + components(1 + static_cast<int>(random_() % 3));
      case 1:
        return chance(4) ? "/" : "..";
      case 2:
        return "missing/" + components(1);
      default:
        return components(1 + static_cast<int>(random_() % 3)) + (chance(4) ? "/" : "");
    }
  }

  std::string components(int count) {
    static const std::vector<std::string> kExtras = {".", "..", "", "missing"};
    std::string text;
    for (int i = 0; i < count; ++i) {
      if (i > 0) text += chance(5) ? "//" : "/";
      text += chance(4) ? pick(kExtras) : pick(names_);
    }
    return text;
  }

  static std::string join(const std::string& dir, const std::string& name) {
    return dir.empty() ? name : dir + "/" + name;
  }
  const std::string& pick(const std::vector<std::string>& from) { return from[random_() % from.size()]; }
  bool chance(unsigned oneIn) { return random_() % oneIn == 0; }

  std::string base_;
  std::mt19937 random_;
  std::vector<std::string> directories_;
  std::vector<std::string> names_;
};

// In the child: every mismatch as one line on out; the exit status says
// whether the comparison could run at all.
int compareInPrivateNamespace(int out, const std::string& scratch) {
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return test::kChildSkipped;
  }
  // Without access times, following a link changes nothing that a lookup
  // confined to the cache would have to write. Root's alone, so that the
  // walk's rule lets every link of the tree lead where the kernel goes.
  if (mount("tmpfs", scratch.c_str(), "tmpfs", MS_NOATIME, "size=4m,mode=0755") != 0) return 1;
  if (chroot(scratch.c_str()) != 0 || chdir("/") != 0) return 1;
  int compared = 0;
  std::map<std::string, int> seen;
  for (unsigned seed = 1; seed <= 40; ++seed) {
    const std::string base = "/t" + std::to_string(seed);
    mkdir(base.c_str(), 0755);
    if (chdir(base.c_str()) != 0) return 1;
    RandomTree tree(base, seed);
    tree.build();
    for (int i = 0; i < 100; ++i, ++compared) {
      const std::string path = tree.path();
      const std::string expected = kernelResolution(path);
      const std::string walked = walkResolution(path);
      ++seen[expected.find(':') != std::string::npos ? "an object" : expected];
      if (walked != expected) {
        const std::string line = "seed " + std::to_string(seed) + " \"" + path + "\": system " + expected +
                                 ", walk " + walked + "\n";
        if (write(out, line.data(), line.size()) < 0) return 1;
      }
    }
  }
  // The trees must reach every kind of outcome, or they test too little.
  for (const char* outcome :
       {"an object", "no such file or directory", "not a directory", "too many levels of symbolic links"}) {
    if (seen[outcome] < 20) {
      const std::string line = "too few outcomes of " + std::string(outcome) + "\n";
      if (write(out, line.data(), line.size()) < 0) return 1;
    }
  }
  return compared == 4000 ? 0 : 1;
}

TEST(PathWalkDifferential, EndsWhereTheSystemEndsOrFailsAlike) {
  FSHELPER_SKIP_IF(test::mountNamespacesMissing());
  // The child mounts a tmpfs over it in a namespace of its own; here it stays
  // empty, and goes when the test does.
  const test::ScratchDir scratch;
  ASSERT_FALSE(scratch.path().empty());
  const test::ChildReport report = test::runInChild(
      [&scratch](int reportFd) { return compareInPrivateNamespace(reportFd, scratch.path()); });
  if (report.status == test::kChildSkipped) GTEST_SKIP() << "private mount namespaces are not available";
  EXPECT_EQ(report.status, 0);
  EXPECT_EQ(report.text, "");
}

}  // namespace
}  // namespace fshelper
