// What the kernel alone sets of what it makes, by which fs.ensureDirWritable
// knows a directory for the one its creation made: on the file systems here
// (the scratch directory's and a tmpfs), the birth time of every new
// directory lies between a read of the coarse clock before its creation and
// one of the fine clock after, also while other files get fine-grained
// stamps (the kernel's multigrain timestamps raise the floor of later
// stamps); a directory made before that window lies outside it. And what a
// rerun relies on: whether a directory is empty, and whether it is the root
// of a mount.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "fs/creation_proof.h"
#include "platform/files.h"
#include "privileges.h"
#include "scratch_dir.h"
#include "unit/linux/child_report.h"

namespace fshelper::sys {
namespace {

using Clock = std::chrono::steady_clock;

FileHandle heldAt(const std::string& path) { return FileHandle(open(path.c_str(), O_PATH | O_CLOEXEC)); }

std::string text(const FileTime& time) {
  return std::to_string(time.seconds) + "." + std::to_string(time.nanoseconds);
}

// Makes count directories in dir, each in a window of its own, writing to a
// file whose status was just read before each (so that the file gets a
// fine-grained stamp); what went wrong, "no birth time" when the file
// system keeps none, or "".
std::string bornWithinTheirWindows(const std::string& dir, int count) {
  const int stamped = open((dir + "/stamped").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  if (stamped < 0) return "open the stamped file";
  const FileHandle closeLater(stamped);
  const std::uint32_t self = geteuid();
  for (int i = 0; i < count; ++i) {
    struct stat status {};
    if (fstat(stamped, &status) != 0 || write(stamped, "x", 1) != 1) return "stamp the file";
    CreationWindow window;
    const Result<FileTime> earliest = stampClock(StampBound::kEarliestFromNow);
    window.openedAt(earliest);
    const std::string made = dir + "/d" + std::to_string(i);
    if (mkdir(made.c_str(), 0755) != 0) return "mkdir " + made;
    const Result<FileOrigin> origin = originOf(heldAt(made));
    const Result<FileTime> latest = stampClock(StampBound::kLatestSoFar);
    window.closedAt(latest);
    if (!origin || !earliest || !latest) return "read the origin or the clock";
    if (!origin->born) return "no birth time";
    if (!window.made(*origin, self, self)) {
      return made + " born at " + text(*origin->born) + ", outside " + text(*earliest) + " to " +
             text(*latest);
    }
  }
  // Made before the window: once the coarse clock has passed its birth, no
  // window opened later holds it. (Within the same tick of that clock it
  // would: a directory of the running user's born in that instant passes.)
  const std::string old = dir + "/old";
  if (mkdir(old.c_str(), 0755) != 0) return "mkdir " + old;
  const Result<FileOrigin> origin = originOf(heldAt(old));
  if (!origin || !origin->born) return "the origin of " + old;
  CreationWindow window;
  // The coarse clock moves on at every timer tick, milliseconds apart
  // however busy the machine is; 5 s is a bound for a clock that is stuck.
  const auto giveUp = Clock::now() + std::chrono::seconds(5);
  for (Result<FileTime> now = stampClock(StampBound::kEarliestFromNow);;
       now = stampClock(StampBound::kEarliestFromNow)) {
    if (!now || Clock::now() > giveUp) return "the coarse clock never passed a birth time";
    if (*now > *origin->born) {
      window.openedAt(now);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  window.closedAt(stampClock(StampBound::kLatestSoFar));
  if (window.made(*origin, self, self)) return old + ", born before the window, passed as made in it";
  // Nor one of another owner, born in the window.
  CreationWindow always;
  always.openedAt(FileTime{});
  always.closedAt(stampClock(StampBound::kLatestSoFar));
  if (always.made(*origin, self + 1, self)) return "a directory of another owner passed as made";
  return "";
}

TEST(FileOrigin, EveryNewDirectoryIsBornWithinItsCreationWindow) {
  const test::ScratchDir scratch;
  ASSERT_FALSE(scratch.path().empty());
  const std::string problem = bornWithinTheirWindows(scratch.path(), 1000);
  if (problem == "no birth time")
    GTEST_SKIP() << "the file system of " << scratch.path() << " keeps no birth times";
  EXPECT_EQ(problem, "");
}

TEST(FileOrigin, EmptinessAndTheRootsOfMounts) {
  const test::ScratchDir scratch;
  ASSERT_FALSE(scratch.path().empty());
  ASSERT_EQ(mkdir((scratch / "d").c_str(), 0755), 0);
  EXPECT_EQ(isEmptyDirectory(heldAt(scratch / "d")).value(), true);
  // Names long enough that one read of the listing holds only a few.
  for (int i = 0; i < 20; ++i) {
    const std::string name = std::string(200, 'n') + std::to_string(i);
    ASSERT_TRUE(test::writeFile(scratch / "d/" + name, ""));
  }
  EXPECT_EQ(isEmptyDirectory(heldAt(scratch / "d")).value(), false);
  EXPECT_FALSE(isEmptyDirectory(heldAt(scratch / "d/" + std::string(200, 'n') + "0")));
  EXPECT_EQ(originOf(heldAt(scratch / "d")).value().mountRoot.value_or(true), false);

  // A tmpfs and a bind mount, each the root of a mount; and a tmpfs's birth
  // times, as above.
  FSHELPER_SKIP_IF(test::mountNamespacesMissing());
  const test::ChildReport report = test::runInChild([&scratch](int out) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return test::kChildSkipped;
    }
    std::string problems;
    const std::string tmpfs = scratch / "tmpfs";
    const std::string bound = scratch / "bound";
    if (mkdir(tmpfs.c_str(), 0755) != 0 || mkdir(bound.c_str(), 0755) != 0 ||
        mount("tmpfs", tmpfs.c_str(), "tmpfs", 0, "size=4m,mode=0755") != 0 ||
        mount((scratch / "d").c_str(), bound.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      problems += "could not mount\n";
    }
    for (const std::string& root : {tmpfs, bound}) {
      const Result<FileOrigin> origin = originOf(heldAt(root));
      if (!origin || origin->mountRoot != true) problems += root + " is not shown as the root of a mount\n";
    }
    const std::string tmpfsBirths = bornWithinTheirWindows(tmpfs, 1000);
    if (!tmpfsBirths.empty()) problems += "tmpfs: " + tmpfsBirths + "\n";
    return write(out, problems.data(), problems.size()) < 0 ? 1 : 0;
  });
  if (report.status == test::kChildSkipped) GTEST_SKIP() << "private mount namespaces are not available";
  EXPECT_EQ(report.status, 0);
  EXPECT_EQ(report.text, "");
}

}  // namespace
}  // namespace fshelper::sys
