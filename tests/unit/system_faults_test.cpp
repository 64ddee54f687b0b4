// How the process and statistics wrappers meet failing system calls.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "fault_injection.h"
#include "fs/usage.h"
#include "platform/system.h"

namespace fshelper::sys {
namespace {

// State of the fakes below; the table holds plain function pointers.
std::string written;
int calls = 0;

TEST(WriteAll, ContinuesAfterShortWritesAndInterruptions) {
  ScopedSyscalls faults;
  written.clear();
  calls = 0;
  // Every other call is interrupted; the others take at most three bytes.
  faults->write = [](int, const void* bytes, size_t count) -> ssize_t {
    if (++calls % 2 == 1) {
      errno = EINTR;
      return -1;
    }
    const size_t taken = count < 3 ? count : 3;
    written.append(static_cast<const char*>(bytes), taken);
    return static_cast<ssize_t>(taken);
  };
  writeAll(kStandardOutput, "{\"freeSize\":1,\"fullSize\":2}");
  EXPECT_EQ(written, "{\"freeSize\":1,\"fullSize\":2}");
}

// A non-blocking stream that is full after each write until a poll.
int polls = 0;
bool full = false;

TEST(WriteAll, WaitsForRoomOnANonBlockingStream) {
  ScopedSyscalls faults;
  written.clear();
  calls = 0;
  polls = 0;
  full = false;
  // Each write takes four bytes; the next is refused until a poll.
  faults->write = [](int, const void* bytes, size_t count) -> ssize_t {
    if (full) {
      errno = EAGAIN;
      return -1;
    }
    full = true;
    const size_t taken = count < 4 ? count : 4;
    written.append(static_cast<const char*>(bytes), taken);
    return static_cast<ssize_t>(taken);
  };
  // The first wait is interrupted and repeated.
  faults->poll = [](pollfd* target, nfds_t count, int timeout) {
    if (count != 1 || target->fd != kStandardOutput || target->events != POLLOUT || timeout != -1) return -9;
    if (polls++ == 0) {
      errno = EINTR;
      return -1;
    }
    target->revents = POLLOUT;
    full = false;
    return 1;
  };
  writeAll(kStandardOutput, "{\"freeSize\":1,\"fullSize\":2}");
  EXPECT_EQ(written, "{\"freeSize\":1,\"fullSize\":2}");
  // Seven writes of four bytes, six waits for room, one interrupted.
  EXPECT_EQ(polls, 7);
}

TEST(WriteAll, GivesUpWhenTheWaitFails) {
  ScopedSyscalls faults;
  calls = 0;
  faults->write = [](int, const void*, size_t) -> ssize_t {
    ++calls;
    errno = EAGAIN;
    return -1;
  };
  faults->poll = [](pollfd*, nfds_t, int) {
    errno = ENOMEM;
    return -1;
  };
  writeAll(kStandardOutput, "lost");
  EXPECT_EQ(calls, 1);
}

TEST(WriteAll, GivesUpOnOtherErrors) {
  ScopedSyscalls faults;
  calls = 0;
  faults->write = [](int, const void*, size_t) -> ssize_t {
    ++calls;
    errno = ENOSPC;
    return -1;
  };
  writeAll(kStandardOutput, "lost");
  EXPECT_EQ(calls, 1);
}

TEST(FileSystemStats, InterruptionIsReportedNotRepeated) {
  ScopedSyscalls faults;
  calls = 0;
  faults->statfs = [](const char*, struct statfs*) {
    ++calls;
    errno = EINTR;
    return -1;
  };
  const Result<FsSizes> sizes = getFsSizes("/");
  ASSERT_FALSE(sizes);
  EXPECT_EQ(sizes.error()->text(), "interrupted system call");
  EXPECT_EQ(calls, 1);
}

TEST(FileSystemStats, PathWithNulNeverReachesTheSystem) {
  ScopedSyscalls faults;
  calls = 0;
  faults->statfs = [](const char*, struct statfs*) {
    ++calls;
    return 0;
  };
  const Result<FsSizes> sizes = getFsSizes(std::string_view("/tmp\0/x", 7));
  ASSERT_FALSE(sizes);
  EXPECT_EQ(sizes.error()->text(), "invalid argument");
  EXPECT_EQ(calls, 0);
}

TEST(FileSystemStats, SizesAreBlockCountsTimesFragmentSize) {
  ScopedSyscalls faults;
  faults->statfs = [](const char*, struct statfs* stats) {
    stats->f_bsize = 1 << 20;  // not the unit of the counts on Linux
    stats->f_frsize = 4096;
    stats->f_blocks = 120699413;
    stats->f_bavail = 51840670;
    stats->f_bfree = 60000000;  // includes the blocks kept for root
    return 0;
  };
  const Result<FsSizes> sizes = getFsSizes("/");
  ASSERT_TRUE(sizes);
  EXPECT_EQ(sizes->freeSize, 212339384320u);
  EXPECT_EQ(sizes->fullSize, 494384795648u);
}

}  // namespace
}  // namespace fshelper::sys
