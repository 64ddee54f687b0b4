// fs.usage end to end: the figures against statvfs, and the failure lines.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "support.h"

namespace fshelper::e2e {
namespace {

// Builds the exact text expected on standard output: no spaces and no final newline, so a change
// in layout fails the comparison as much as a wrong number does.
std::string usageJson(unsigned long long freeSize, unsigned long long fullSize) {
  return "{\"freeSize\":" + std::to_string(freeSize) + ",\"fullSize\":" + std::to_string(fullSize) + "}";
}

struct Figures {
  unsigned long long freeSize;
  unsigned long long fullSize;
};

// Multiplies by f_frsize, the unit in which statvfs counts blocks, and takes f_bavail, which
// leaves out blocks reserved for privileged users. The cast comes first so that the product is
// computed as unsigned long long.
Figures statvfsFigures(const std::string& path) {
  struct statvfs stats {};
  EXPECT_EQ(statvfs(path.c_str(), &stats), 0) << path;
  return {static_cast<unsigned long long>(stats.f_bavail) * stats.f_frsize,
          static_cast<unsigned long long>(stats.f_blocks) * stats.f_frsize};
}

// Free space on a shared machine moves while other processes write, so the
// free figure must lie near the readings taken around the run; the total is
// exact. Exact free figures are checked on a private tmpfs below.
constexpr unsigned long long kFreeSpaceDrift = 512ull << 20;

// A failed ASSERT here returns from this helper only, so the caller's loop still goes on to its
// next path.
void expectFiguresOf(const std::string& path) {
  const Figures before = statvfsFigures(path);
  const Outcome outcome = run({"fs.usage", "-dirPath", path});
  const Figures after = statvfsFigures(path);
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.err, "");
  unsigned long long freeSize = 0;
  unsigned long long fullSize = 0;
  ASSERT_EQ(std::sscanf(outcome.out.c_str(), "{\"freeSize\":%llu,\"fullSize\":%llu}", &freeSize, &fullSize),
            2)
      << outcome.out;
  // sscanf returns 2 as soon as both numbers are read, even if the closing brace is missing or
  // more text follows. Printing the numbers again and comparing catches that.
  EXPECT_EQ(outcome.out, usageJson(freeSize, fullSize));
  EXPECT_EQ(fullSize, before.fullSize) << path;
  const unsigned long long low = std::min(before.freeSize, after.freeSize);
  const unsigned long long high = std::max(before.freeSize, after.freeSize);
  // The drift is added on both sides, never subtracted: with low at 100 MiB, low - kFreeSpaceDrift
  // would wrap to a huge unsigned value.
  EXPECT_TRUE(freeSize + kFreeSpaceDrift >= low && freeSize <= high + kFreeSpaceDrift)
      << path << ": free " << freeSize << " against " << before.freeSize << " and " << after.freeSize;
}

TEST(Usage, FiguresMatchStatvfs) {
  ScratchDir scratch;
  ASSERT_TRUE(writeFile(scratch / "file", "x"));
  for (const std::string& path : {std::string("/"), scratch.path(), scratch / "file", std::string("/proc")}) {
    expectFiguresOf(path);
  }
}

TEST(Usage, RelativePathFromWorkingDirectory) {
  ScratchDir scratch;
  ASSERT_EQ(mkdir((scratch / "sub").c_str(), 0755), 0);
  RunOptions options;
  options.workingDirectory = scratch.path();
  // Taken from the parent of sub, which lies on the same file system and so has the same total.
  const Figures expected = statvfsFigures(scratch.path());
  const Outcome outcome = run({"fs.usage", "-dirPath", "sub"}, options);
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_TRUE(outcome.out.starts_with("{\"freeSize\":")) << outcome.out;
  EXPECT_TRUE(outcome.out.ends_with(",\"fullSize\":" + std::to_string(expected.fullSize) + "}"))
      << outcome.out;
}

TEST(Usage, SmallTmpfsInPrivateNamespace) {
  if (!canUseMountNamespaces()) GTEST_SKIP() << test::mountNamespacesMissing();
  ScratchDir scratch;
  const std::string mountPoint = scratch / "small";
  RunOptions options;
  // Runs in the forked child, so the mount ends with that child's namespace. The namespace must
  // come first, or the tmpfs would be mounted in the one the test process uses.
  options.setup = [&]() -> std::string {
    if (std::string problem = enterPrivateMountNamespace(); !problem.empty()) return problem;
    return mountTmpfs(mountPoint, "tmpfs", "size=256k");
  };
  const Outcome outcome = run({"fs.usage", "-dirPath", mountPoint}, options);
  ASSERT_EQ(outcome.setupError, "");
  // 256k is 256 * 1024 = 262144 bytes, and a fresh tmpfs holds no file data, so free equals full.
  EXPECT_EQ(outcome.out, usageJson(262144, 262144));
  EXPECT_EQ(outcome.status, 0);
}

TEST(Usage, FailureLines) {
  ScratchDir scratch;
  ASSERT_TRUE(writeFile(scratch / "file", "x"));
  // The link names itself, so following it never ends and the kernel gives ELOOP.
  ASSERT_EQ(symlink("loop", (scratch / "loop").c_str()), 0);
  struct Case {
    std::string path;
    std::string text;
  };
  // The 300-character name exceeds the usual limit of 255 bytes for one path component.
  const Case cases[] = {
      {scratch / "missing", "no such file or directory"},
      {"", "no such file or directory"},
      {scratch / std::string(300, 'n'), "file name too long"},
      {scratch / "loop", "too many levels of symbolic links"},
      {scratch / "file/below", "not a directory"},
  };
  for (const Case& c : cases) {
    const Outcome outcome = run({"fs.usage", "-dirPath", c.path});
    EXPECT_TRUE(outcome.err.starts_with("panic: " + c.text + "\n\n")) << c.path << "\n" << outcome.err;
    EXPECT_EQ(outcome.out, "") << c.path;
    EXPECT_EQ(outcome.status, 2) << c.path;
  }
}

TEST(Usage, DirectoryTheCallerMayNotSearch) {
  FSHELPER_SKIP_IF(test::otherUsersMissing());
  ScratchDir scratch;
  // Opens the scratch directory to others, so that the refusal comes from locked. Its missing
  // entry inner is never looked up.
  ASSERT_EQ(chmod(scratch.path().c_str(), 0755), 0);
  const std::string locked = scratch / "locked";
  ASSERT_EQ(mkdir(locked.c_str(), 0700), 0);
  RunOptions options;
  options.setup = []() -> std::string {
    constexpr uid_t kNobody = 65534;
    // Groups go before the user id, since giving up root also gives up the right to change them.
    if (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
        setresuid(kNobody, kNobody, kNobody) != 0) {
      return "could not become uid 65534";
    }
    return {};
  };
  const Outcome outcome = run({"fs.usage", "-dirPath", locked + "/inner"}, options);
  ASSERT_EQ(outcome.setupError, "");
  EXPECT_TRUE(outcome.err.starts_with("panic: permission denied\n\n")) << outcome.err;
  EXPECT_EQ(outcome.status, 2);
}

}  // namespace
}  // namespace fshelper::e2e
