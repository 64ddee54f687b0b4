// fs.disks against failing system calls: the table is read once and not
// retried, and a mount whose size query fails is listed with sizes 0.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "fs/disks.h"
#include "unit/linux/fault_injection.h"

namespace fshelper {
namespace {

constexpr int kFakeFd = 1000;

// State of the fakes below; the table holds plain function pointers.
std::string table;
std::size_t served = 0;
int reads = 0;
std::string output;

void serveTable(sys::ScopedSyscalls& faults, std::string text) {
  table = std::move(text);
  served = 0;
  reads = 0;
  output.clear();
  faults->open = [](const char*, int, mode_t) { return kFakeFd; };
  faults->close = [](int) { return 0; };
  // A few bytes per read, so that lines arrive in pieces.
  faults->read = [](int, void* buffer, size_t count) -> ssize_t {
    ++reads;
    const std::size_t n = std::min({count, table.size() - served, std::size_t{7}});
    std::memcpy(buffer, table.data() + served, n);
    served += n;
    return static_cast<ssize_t>(n);
  };
  faults->write = [](int, const void* bytes, size_t count) -> ssize_t {
    output.append(static_cast<const char*>(bytes), count);
    return static_cast<ssize_t>(count);
  };
}

const std::string kTwoMounts =
    "22 1 8:1 / / rw,relatime - ext4 /dev/sda1 rw\n"
    "23 22 0:5 / /gone rw,nosuid - tmpfs tmpfs rw\n";

TEST(DisksFaults, FailedSizeQueryGivesZerosAndTheListingGoesOn) {
  sys::ScopedSyscalls faults;
  serveTable(faults, kTwoMounts);
  faults->statfs = [](const char* path, struct statfs* stats) {
    if (std::strcmp(path, "/gone") == 0) {
      errno = EACCES;
      return -1;
    }
    stats->f_frsize = 4096;
    stats->f_blocks = 10;
    stats->f_bavail = 3;
    return 0;
  };
  ASSERT_TRUE(Disks(false, Output{}));
  EXPECT_EQ(
      output,
      "[{\"device\":\"/dev/sda1\",\"freeSize\":12288,\"fileSystem\":\"ext4\",\"fullSize\":40960,\"mount\":\"/"
      "\",\"advancedInfo\":\"rw\"},"
      "{\"device\":\"tmpfs\",\"freeSize\":0,\"fileSystem\":\"tmpfs\",\"fullSize\":0,\"mount\":\"/gone\","
      "\"advancedInfo\":\"rw,nosuid\"}]");
  EXPECT_GT(reads, 10);
}

TEST(DisksFaults, InterruptedTableReadIsReportedNotRepeated) {
  sys::ScopedSyscalls faults;
  serveTable(faults, kTwoMounts);
  faults->read = [](int, void*, size_t) -> ssize_t {
    ++reads;
    errno = EINTR;
    return -1;
  };
  const Result<void> outcome = Disks(false, Output{});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error()->text(), "interrupted system call");
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(output, "");
}

TEST(DisksFaults, UnopenableTableIsReported) {
  sys::ScopedSyscalls faults;
  serveTable(faults, kTwoMounts);
  faults->open = [](const char*, int, mode_t) {
    errno = ENOENT;
    return -1;
  };
  const Result<void> outcome = Disks(true, Output{});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error()->text(), "no such file or directory");
  EXPECT_EQ(output, "");
}

}  // namespace
}  // namespace fshelper
