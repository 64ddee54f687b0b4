// The file operations repeat a system call that a signal interrupted, and
// go on to the same result as without the interruption.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "accounts/account_file.h"
#include "fault_injection.h"
#include "fs/ensure.h"
#include "platform/files.h"

namespace fshelper::sys {
namespace {

// State of the fakes below; the table holds plain function pointers.
int interruptionsLeft = 0;
int interruptions = 0;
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
  faults->mkdir = [](const char* path, mode_t mode) { return interrupt() ? -1 : real.mkdir(path, mode); };
  faults->stat = [](const char* path, struct stat* status) {
    return interrupt() ? -1 : real.stat(path, status);
  };
  faults->lstat = [](const char* path, struct stat* status) {
    return interrupt() ? -1 : real.lstat(path, status);
  };
  faults->fchownat = [](int fd, const char* path, uid_t owner, gid_t group, int flags) {
    return interrupt() ? -1 : real.fchownat(fd, path, owner, group, flags);
  };
}

class FilesFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "fshelper-faults-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    interruptions = 0;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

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

  std::string dir_;
};

TEST_F(FilesFaults, EachCallIsRepeated) {
  ScopedSyscalls faults;
  interruptEverything(faults);
  const std::string sub = dir_ + "/sub";

  EXPECT_TRUE(interrupted([&] { return makeDirectory(sub, 0755); }));
  EXPECT_EQ(interrupted([&] { return fileKind(sub); }).value(), FileKind::kDirectory);
  EXPECT_EQ(interrupted([&] { return linkKind(sub); }).value(), FileKind::kDirectory);
  // The open of the directory, then the ownership change itself.
  EXPECT_TRUE(interrupted([&] { return changeDirectoryOwner(sub, realUserId()); }));
  faults->open = real.open;
  EXPECT_TRUE(interrupted([&] { return changeDirectoryOwner(sub, realUserId()); }));
  interruptEverything(faults);

  std::ofstream(dir_ + "/file") << "abc";
  Result<ReadOnlyFile> file = interrupted([&] { return ReadOnlyFile::open(dir_ + "/file"); });
  ASSERT_TRUE(file);
  char buffer[8];
  EXPECT_EQ(interrupted([&] { return file->readSome(buffer); }).value(), 3u);
}

TEST_F(FilesFaults, OperationsSucceedThroughInterruptions) {
  ScopedSyscalls faults;
  interruptEverything(faults);
  std::ofstream(dir_ + "/passwd") << "root:x:0:0:root:/root:/bin/sh\nbob:x:1000:1000::/home/bob:/bin/sh\n";

  // Every system call of a whole operation is interrupted twice.
  faults->mkdir = [](const char* path, mode_t mode) {
    static int calls = 0;
    if (++calls % 3 != 0) {
      ++interruptions;
      errno = EINTR;
      return -1;
    }
    return real.mkdir(path, mode);
  };
  EXPECT_TRUE(EnsureDirWritable(dir_ + "/a/b/c", ""));
  EXPECT_TRUE(std::filesystem::is_directory(dir_ + "/a/b/c"));
  EXPECT_EQ(interruptions, 6);

  interruptionsLeft = 2;
  const auto found = searchAccountFile(dir_ + "/passwd", 1, "bob");
  ASSERT_TRUE(found);
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->UserId, "1000");
}

}  // namespace
}  // namespace fshelper::sys
