// The names in a directory, read in as many pieces as the kernel gives
// them, through interruptions, and the system's reason where there is no
// directory to read.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "error_text.h"
#include "platform/files.h"
#include "scratch_dir.h"
#include "unit/linux/fault_injection.h"

namespace fshelper::sys {
namespace {

int interruptionsLeft = 0;

TEST(DirectoryEntries, EveryNameThroughManyReadsAndInterruptions) {
  const test::ScratchDir scratch;
  ASSERT_FALSE(scratch.path().empty());
  // Far more than one read of the kernel's records holds.
  std::vector<std::string> written;
  for (int i = 0; i < 400; ++i) {
    written.push_back(std::to_string(i) + std::string(120, 'n') + ":team.membership");
    ASSERT_TRUE(test::writeFile(scratch / written.back(), ""));
  }
  std::sort(written.begin(), written.end());

  ScopedSyscalls faults;
  faults->getdents64 = [](int fd, void* buffer, size_t size) -> ssize_t {
    if (interruptionsLeft > 0) {
      --interruptionsLeft;
      errno = EINTR;
      return -1;
    }
    return realSyscalls().getdents64(fd, buffer, size);
  };
  interruptionsLeft = 2;
  Result<std::vector<std::string>> names = directoryEntryNames(scratch.path());
  EXPECT_EQ(interruptionsLeft, 0);
  ASSERT_TRUE(names) << names.error()->text();
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, written);
}

TEST(DirectoryEntries, NoDirectoryGivesTheSystemsReason) {
  const test::ScratchDir scratch;
  ASSERT_TRUE(test::writeFile(scratch / "file", ""));
  EXPECT_EQ(errorText(directoryEntryNames(scratch / "none")), "no such file or directory");
  EXPECT_EQ(errorText(directoryEntryNames(scratch / "file")), "not a directory");
  ASSERT_EQ(mkdir((scratch / "empty").c_str(), 0755), 0);
  const Result<std::vector<std::string>> empty = directoryEntryNames(scratch / "empty");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, std::vector<std::string>());
}

}  // namespace
}  // namespace fshelper::sys
