// The size request the tool makes itself: only for a file system known to
// answer without waiting, reached from the caches alone; anything else is
// left to a helper, and a failed request is reported, not repeated.
#include "platform/linux/direct_stats.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/linux/syscalls.h"
#include "unit/linux/fault_injection.h"

namespace fshelper::sys {
namespace {

// Askers get two layers of answer from askStatsDirectly, and the tests keep them apart: an empty
// optional means the request was not made here, while a filled one holds the request's own success
// or error. The first test feeds bare magic numbers to answersWithoutWaiting; the others go
// through a fixture that first proves the root directory qualifies, then replace entries of the
// system call table to force one outcome at a time.
TEST(DirectStats, OnlyFileSystemsKnownToAnswerWithoutWaiting) {
  for (const std::uint64_t magic :
       std::initializer_list<std::uint64_t>{TMPFS_MAGIC, EXT4_SUPER_MAGIC, XFS_SUPER_MAGIC, BTRFS_SUPER_MAGIC,
                                            PROC_SUPER_MAGIC, SYSFS_MAGIC, CGROUP2_SUPER_MAGIC})
    EXPECT_TRUE(answersWithoutWaiting(magic)) << std::hex << magic;
  // FUSE, NFS, SMB 2 and CIFS, 9p, Ceph, autofs, overlay, efivarfs.
  for (const std::uint64_t magic :
       std::initializer_list<std::uint64_t>{0x65735546UL, 0x6969UL, 0xfe534d42UL, 0xff534d42UL, 0x01021997UL,
                                            0x00c36400UL, 0x0187UL, 0x794c7630UL, 0xde5e81e4UL})
    EXPECT_FALSE(answersWithoutWaiting(magic)) << std::hex << magic;
}

class DirectStatsCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    const int root = open("/", O_PATH | O_CLOEXEC);
    ASSERT_GE(root, 0);
    std::uint64_t mount = 0;
    std::uint64_t magic = 0;
    // The second call runs only when the first succeeded, so it never looks up a mount number that
    // was not filled in.
    const bool known =
        syscalls.uniqueMountIdOf(root, &mount) == 0 && syscalls.superMagicOf(mount, &magic) == 0;
    // Closed before the skips, because GTEST_SKIP returns from SetUp at once.
    close(root);
    if (!known) GTEST_SKIP() << "the kernel does not name the mount of a handle (before Linux 6.12)";
    if (!answersWithoutWaiting(magic)) GTEST_SKIP() << "the root file system may wait";
  }

  ScopedSyscalls faults;
};

TEST_F(DirectStatsCalls, AnswersAsStatfsDoes) {
  const std::optional<Result<FsStats>> direct = askStatsDirectly("/");
  ASSERT_TRUE(direct);
  ASSERT_TRUE(*direct);
  struct statfs expected {};
  ASSERT_EQ(statfs("/", &expected), 0);
  // Free counts are not compared, since other processes can change them between the two requests.
  EXPECT_EQ((*direct)->blockSize, static_cast<std::uint64_t>(expected.f_frsize));
  EXPECT_EQ((*direct)->totalBlocks, static_cast<std::uint64_t>(expected.f_blocks));
}

TEST_F(DirectStatsCalls, WhatItCannotShowSafeGoesToAHelper) {
  struct Case {
    const char* name;
    std::string path;
    void (*fault)(Syscalls&);
  };
  // The explicit length 3 keeps the bytes after the NUL; without it the path would end as a plain
  // "/". The faulted cases all use "/", which succeeds unfaulted, so the fault alone decides them.
  const Case cases[] = {
      {"an empty path", "", nullptr},
      {"a NUL byte", std::string("/\0x", 3), nullptr},
      {"a long path", "/" + std::string(255, 'x'), nullptr},
      {"a path that does not exist", "/no such directory here", nullptr},
      {"a walk the caches cannot finish", "/",
       [](Syscalls& s) {
         s.openat2 = [](int, const char*, int, std::uint64_t) {
           errno = EAGAIN;
           return -1;
         };
       }},
      {"a FUSE file system", "/",
       [](Syscalls& s) {
         s.superMagicOf = [](std::uint64_t, std::uint64_t* magic) {
           *magic = FUSE_SUPER_MAGIC;
           // The lookup itself succeeds, so only the magic number can turn the path away.
           return 0;
         };
       }},
      {"no mount number", "/",
       [](Syscalls& s) {
         s.uniqueMountIdOf = [](int, std::uint64_t*) {
           errno = EINVAL;
           return -1;
         };
       }},
      {"no statmount", "/",
       [](Syscalls& s) {
         s.superMagicOf = [](std::uint64_t, std::uint64_t*) {
           errno = ENOSYS;
           return -1;
         };
       }},
  };
  for (const Case& c : cases) {
    const Syscalls saved = syscalls;
    if (c.fault != nullptr) c.fault(syscalls);
    EXPECT_FALSE(askStatsDirectly(c.path)) << c.name;
    // Put back on every round, so that one case's fault does not reach the next.
    syscalls = saved;
  }
}

TEST_F(DirectStatsCalls, AFailedRequestIsReportedNotRepeated) {
  // Static, because a lambda that becomes a plain function pointer cannot capture a local.
  static int calls = 0;
  calls = 0;
  faults->fstatfs = [](int, struct statfs*) {
    ++calls;
    errno = EIO;
    return -1;
  };
  const std::optional<Result<FsStats>> direct = askStatsDirectly("/");
  ASSERT_TRUE(direct);
  ASSERT_FALSE(*direct);
  EXPECT_EQ(direct->error()->text(), "input/output error");
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace fshelper::sys
