// The file operations repeat a system call that a signal interrupted, and
// go on to the same result as without the interruption; and a directory
// that provisioning made is the one it goes on in, or none.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>

#include "accounts/account_file.h"
#include "error_text.h"
#include "fs/ensure.h"
#include "fs/path_walk.h"
#include "fs/utils/access_unix.h"
#include "platform/files.h"
#include "platform/process.h"
#include "scratch_dir.h"
#include "unit/linux/fault_injection.h"

namespace fshelper::sys {
namespace {

using fshelper::PathWalk;

// State of the fakes below; the table holds plain function pointers.
int interruptionsLeft = 0;
// Counted in memory mapped shared: fs.ensureDirWritable makes its calls in
// a helper with a copy of the tool's memory.
int& interruptions =
    *new (mmap(nullptr, sizeof(int), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0)) int(0);
const Syscalls real = realSyscalls();

bool interrupt() {
  if (interruptionsLeft == 0) return false;
  --interruptionsLeft;
  ++interruptions;
  errno = EINTR;
  return true;
}

// Every call of every entry fails twice with EINTR before it reaches the
// system.
void interruptEverything(ScopedSyscalls& faults) {
  faults->open = [](const char* path, int flags, mode_t mode) {
    return interrupt() ? -1 : real.open(path, flags, mode);
  };
  faults->read = [](int fd, void* buffer, size_t count) -> ssize_t {
    return interrupt() ? -1 : real.read(fd, buffer, count);
  };
  faults->openat = [](int dirFd, const char* name, int flags, mode_t mode) {
    return interrupt() ? -1 : real.openat(dirFd, name, flags, mode);
  };
  faults->mkdirat = [](int dirFd, const char* name, mode_t mode) {
    return interrupt() ? -1 : real.mkdirat(dirFd, name, mode);
  };
  faults->fstatat = [](int fd, const char* name, struct stat* status, int flags) {
    return interrupt() ? -1 : real.fstatat(fd, name, status, flags);
  };
  faults->readlinkat = [](int fd, const char* name, char* buffer, size_t size) -> ssize_t {
    return interrupt() ? -1 : real.readlinkat(fd, name, buffer, size);
  };
  faults->fchownat = [](int fd, const char* path, uid_t owner, gid_t group, int flags) {
    return interrupt() ? -1 : real.fchownat(fd, path, owner, group, flags);
  };
  faults->getdents64 = [](int fd, void* buffer, size_t size) -> ssize_t {
    return interrupt() ? -1 : real.getdents64(fd, buffer, size);
  };
  // A raw entry: -EINTR, errno left alone.
  faults->statx = [](int dirFd, const char* path, int flags, unsigned mask, struct statx* status) -> long {
    if (interrupt()) {
      errno = 0;
      return -EINTR;
    }
    return real.statx(dirFd, path, flags, mask, status);
  };
}

// Each test works from the scratch directory, by relative paths: a walk
// from the root would judge every directory above it, which in a user
// namespace (`unshare -Urm`) belong to an id it does not map, whom the rule
// counts as someone who could have arranged them.
class FilesFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scratch_.path().empty());
    interruptions = 0;
    ASSERT_GE(before_, 0);
    ASSERT_EQ(chdir(dir_.c_str()), 0);
  }
  void TearDown() override {
    if (before_ >= 0) {
      EXPECT_EQ(fchdir(before_), 0);
      close(before_);
    }
  }

  // Arms two interruptions for the next call and checks they were spent.
  template <class Operation>
  auto interrupted(Operation operation) {
    interruptionsLeft = 2;
    interruptions = 0;
    auto result = operation();
    EXPECT_EQ(interruptions, 2);
    interruptionsLeft = 0;
    return result;
  }

  const test::ScratchDir scratch_;
  const std::string& dir_ = scratch_.path();
  const int before_ = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
};

TEST_F(FilesFaults, EachCallIsRepeated) {
  ScopedSyscalls faults;
  interruptEverything(faults);

  Result<FileHandle> root = interrupted([&] { return openRoot(); });
  ASSERT_TRUE(root);
  // Down to the scratch directory without interruptions.
  fshelper::AccountFileGroups groups;
  PathWalk::Lookup scratch = PathWalk(systemFiles(), groups, effectiveUserId()).resolve(".");
  const auto* found = std::get_if<PathWalk::Found>(&scratch);
  ASSERT_NE(found, nullptr);
  const FileHandle& dir = found->handle;
  EXPECT_TRUE(interrupted([&] { return makeDirectory(dir, "sub", 0755); }));
  Result<std::optional<FileHandle>> sub = interrupted([&] { return openChildDirectory(dir, "sub"); });
  ASSERT_TRUE(sub && *sub);
  EXPECT_EQ(interrupted([&] { return statusOf(**sub); }).value().kind, FileKind::kDirectory);
  EXPECT_TRUE(interrupted([&] { return changeOwner(**sub, realUserId()); }));
  EXPECT_TRUE(interrupted([&] { return originOf(**sub); }));
  EXPECT_EQ(interrupted([&] { return isEmptyDirectory(**sub); }).value(), true);
  ASSERT_EQ(symlink("sub", (dir_ + "/link").c_str()), 0);
  Result<FileHandle> link = interrupted([&] { return openChild(dir, "link"); });
  ASSERT_TRUE(link);
  EXPECT_EQ(interrupted([&] { return readLink(*link); }).value(), "sub");

  std::ofstream(dir_ + "/file") << "abc";
  Result<ReadOnlyFile> file = interrupted([&] { return ReadOnlyFile::open(dir_ + "/file"); });
  ASSERT_TRUE(file);
  char buffer[8];
  EXPECT_EQ(interrupted([&] { return file->readSome(buffer); }).value(), 3u);
  // The listing itself, once the directory is open.
  faults->openat = real.openat;
  EXPECT_EQ(interrupted([&] { return isEmptyDirectory(dir); }).value(), false);
}

TEST_F(FilesFaults, OperationsSucceedThroughInterruptions) {
  ScopedSyscalls faults;
  interruptEverything(faults);
  std::ofstream(dir_ + "/passwd") << "root:x:0:0:root:/root:/bin/sh\nbob:x:1000:1000::/home/bob:/bin/sh\n";

  // Every system call of a whole operation is interrupted twice.
  faults->mkdirat = [](int dirFd, const char* name, mode_t mode) {
    static int calls = 0;
    if (++calls % 3 != 0) {
      ++interruptions;
      errno = EINTR;
      return -1;
    }
    return real.mkdirat(dirFd, name, mode);
  };
  EXPECT_TRUE(EnsureDirWritable("a/b/c", ""));
  EXPECT_TRUE(std::filesystem::is_directory(dir_ + "/a/b/c"));
  EXPECT_EQ(interruptions, 6);

  interruptionsLeft = 2;
  const auto found = searchAccountFile(dir_ + "/passwd", 1, "bob");
  ASSERT_TRUE(found);
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->UserId, "1000");
}

// Where each made directory goes, and what takes its place: a link to
// another directory.
std::string swapTarget;

TEST_F(FilesFaults, AMadeDirectoryReplacedByALinkIsNeverTheOneUsed) {
  ScopedSyscalls faults;
  faults->mkdirat = [](int dirFd, const char* name, mode_t mode) {
    if (real.mkdirat(dirFd, name, mode) != 0) return -1;
    const std::string away = std::string(name) + ".made";
    if (renameat(dirFd, name, dirFd, away.c_str()) != 0 || symlinkat(swapTarget.c_str(), dirFd, name) != 0) {
      std::abort();
    }
    return 0;
  };
  swapTarget = dir_ + "/other";
  ASSERT_EQ(mkdir(swapTarget.c_str(), 0755), 0);

  fshelper::AccountFileGroups groups;
  const fshelper::ProvisioningSystem system{.files = systemFiles(),
                                            .groups = groups,
                                            .runningUser = effectiveUserId(),
                                            .uidByLogin = fshelper::getUidByLogin};
  // A parent: the step fails, and nothing is made through the link.
  const Result<EnsuredDirectory> parent = createDirWithParents(system, "mid/leaf", 0755, true);
  ASSERT_FALSE(parent);
  EXPECT_EQ(errorText(parent), "mkdir mid: not a directory");
  // The directory itself: what is kept for the ownership change says it
  // was lost.
  const Result<EnsuredDirectory> leaf = createDirWithParents(system, "leaf", 0755, true);
  ASSERT_TRUE(leaf && leaf->has_value());
  ASSERT_FALSE(**leaf);
  EXPECT_EQ(errorText(**leaf), "not a directory");
  EXPECT_TRUE(std::filesystem::is_empty(swapTarget));
}

// What takes the made directory's place: a directory of the same owner,
// made earlier.
std::string older;

TEST_F(FilesFaults, AnOlderDirectoryInTheMadeOnesPlaceIsNotTakenAsMade) {
  fshelper::AccountFileGroups groups;
  const fshelper::ProvisioningSystem system{.files = systemFiles(),
                                            .groups = groups,
                                            .runningUser = effectiveUserId(),
                                            .uidByLogin = fshelper::getUidByLogin};
  const Result<EnsuredDirectory> fresh = createDirWithParents(system, "fresh", 0755, true);
  ASSERT_TRUE(fresh && fresh->has_value() && **fresh);
  const Result<FileOrigin> origin = originOf((**fresh)->handle);
  ASSERT_TRUE(origin);
  if (!origin->born) GTEST_SKIP() << "the file system of " << dir_ << " keeps no birth times";
  EXPECT_TRUE((**fresh)->made);

  older = dir_ + "/older";
  ASSERT_EQ(mkdir(older.c_str(), 0755), 0);
  const Result<FileOrigin> olderOrigin = originOf(FileHandle(open(older.c_str(), O_PATH | O_CLOEXEC)));
  ASSERT_TRUE(olderOrigin && olderOrigin->born);
  // Until the coarse clock has passed its birth, a directory made now could
  // be stamped the same: the clock moves on at every timer tick,
  // milliseconds apart however busy the machine is.
  for (int tick = 0; stampClock(StampBound::kEarliestFromNow).value() <= *olderOrigin->born; ++tick) {
    ASSERT_LT(tick, 5000);
    usleep(1000);
  }
  ScopedSyscalls faults;
  faults->mkdirat = [](int dirFd, const char* name, mode_t mode) {
    if (real.mkdirat(dirFd, name, mode) != 0) return -1;
    if (renameat2(AT_FDCWD, older.c_str(), dirFd, name, RENAME_EXCHANGE) != 0) std::abort();
    return 0;
  };
  const Result<EnsuredDirectory> leaf = createDirWithParents(system, "leaf", 0755, true);
  ASSERT_TRUE(leaf && leaf->has_value() && **leaf);
  EXPECT_FALSE((**leaf)->made);
  struct stat held {};
  ASSERT_EQ(fstat((**leaf)->handle.native(), &held), 0);
  struct stat exchanged {};
  ASSERT_EQ(stat("leaf", &exchanged), 0);
  EXPECT_EQ(held.st_ino, exchanged.st_ino);
}

}  // namespace
}  // namespace fshelper::sys
