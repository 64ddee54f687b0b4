// fs.disks against failing system calls: the table is read once and not
// retried, and a mount whose size query fails is listed with sizes 0.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "error_text.h"
#include "fs/disks.h"
#include "unit/linux/fault_injection.h"
#include "unit/linux/helper_build.h"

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
  faults->statfs = [](const char* path, struct statfs* stats) -> long {
    if (std::strcmp(path, "/gone") == 0) return -long{EACCES};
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

// A table of count tmpfs mounts /m0, /m1, ..., and mount `longAt` with a
// name longer than the reader's first part, all of it escaped; and the
// listing expected of it when each file system's size in 1024-byte blocks
// is the length of its path.
struct LargeTable {
  std::string text;
  std::string listing;
};

LargeTable largeTable(std::size_t count, std::size_t longAt) {
  LargeTable large;
  large.listing = "[";
  for (std::size_t i = 0; i < count; ++i) {
    std::string escaped = "/m" + std::to_string(i);
    std::string name = escaped;
    if (i == longAt) {
      for (int k = 0; k < 1500; ++k) {
        escaped += "\\040";
        name += ' ';
      }
    }
    large.text += std::to_string(100 + i) + " 1 0:" + std::to_string(i) + " / " + escaped +
                  " rw,relatime - tmpfs tmpfs rw\n";
    const std::string size = std::to_string(1024 * name.size());
    large.listing += std::string(i == 0 ? "" : ",") + "{\"device\":\"tmpfs\",\"freeSize\":" + size +
                     ",\"fileSystem\":\"tmpfs\",\"fullSize\":" + size + ",\"mount\":\"" + name +
                     "\",\"advancedInfo\":\"rw\"}";
  }
  large.listing += "]";
  return large;
}

long sizedByLength(const char* path, struct statfs* stats) {
  stats->f_frsize = 1024;
  stats->f_blocks = std::strlen(path);
  stats->f_bavail = std::strlen(path);
  return 0;
}

TEST(DisksFaults, LargeTableArrivingInPiecesIsListedWhole) {
  // Lines cut across reads, one longer than the reader's first block.
  sys::ScopedSyscalls faults;
  const LargeTable large = largeTable(700, 400);
  serveTable(faults, large.text);
  faults->statfs = sizedByLength;
  ASSERT_TRUE(Disks(false, Output{}));
  EXPECT_EQ(output, large.listing);
}

TEST(DisksFaults, TableReadFailingPartWayIsReported) {
  sys::ScopedSyscalls faults;
  serveTable(faults, largeTable(700, 0).text);
  faults->statfs = sizedByLength;
  faults->read = [](int, void* buffer, size_t count) -> ssize_t {
    if (served > table.size() / 2) {
      errno = EIO;
      return -1;
    }
    const std::size_t n = std::min(count, std::size_t{1000});
    std::memcpy(buffer, table.data() + served, n);
    served += n;
    return static_cast<ssize_t>(n);
  };
  const Result<void> outcome = Disks(false, Output{});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(errorText(outcome), "input/output error");
  EXPECT_EQ(output, "");
}

TEST(DisksFaults, NoRequestBeforeTheTableIsRead) {
  // A request at an automount trigger mounts the file system it stands
  // for, which the rest of the table would then show: the table is listed
  // as it was before any request.
  static std::atomic<bool> readWhole{false};
  static std::atomic<int> early{0};
  readWhole = false;
  early = 0;
  std::string text = largeTable(700, 0).text;
  text.replace(text.find("- tmpfs", text.find(" /m400 ")), 7, "- autofs");
  sys::ScopedSyscalls faults;
  serveTable(faults, text);
  faults->read = [](int, void* buffer, size_t count) -> ssize_t {
    const std::size_t n = std::min({count, table.size() - served, std::size_t{4096}});
    std::memcpy(buffer, table.data() + served, n);
    served += n;
    if (n == 0) readWhole = true;
    return static_cast<ssize_t>(n);
  };
  faults->statfs = [](const char* path, struct statfs* stats) -> long {
    if (!readWhole) ++early;
    return sizedByLength(path, stats);
  };
  ASSERT_TRUE(Disks(false, Output{}));
  EXPECT_EQ(early, 0);
}

TEST(DisksFaults, AFailedWriteOfOnePartFailsTheListing) {
  // A long listing goes out in parts; one lost part is a result that did
  // not reach the caller, whatever the writes after it do.
  sys::ScopedSyscalls faults;
  serveTable(faults, largeTable(700, 700).text);
  faults->statfs = sizedByLength;
  static int writes = 0;
  writes = 0;
  faults->write = [](int, const void*, size_t count) -> ssize_t {
    if (++writes == 2) {
      errno = ENOSPC;
      return -1;
    }
    return static_cast<ssize_t>(count);
  };
  const Result<void> outcome = Disks(false, Output{});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(errorText(outcome), "no space left on device");
  EXPECT_EQ(writes, 2);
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
  EXPECT_EQ(errorText(outcome), "interrupted system call");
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
  EXPECT_EQ(errorText(outcome), "no such file or directory");
  EXPECT_EQ(output, "");
}

}  // namespace
}  // namespace fshelper
