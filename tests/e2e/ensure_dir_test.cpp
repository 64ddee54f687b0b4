// fs.ensureDirWritable creating directories: what it makes, what it leaves
// alone, and the failure line when it cannot.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "scratch_namespace.h"

namespace fshelper::e2e {
namespace {

using EnsureDir = ScratchNamespaceTest;

// Masks out the file type but keeps the set-id and sticky bits, so a stray one of those fails a
// comparison as well.
mode_t permissionsOf(const std::string& path) { return statusOf(path).st_mode & 07777; }

TEST_F(EnsureDir, CreatesNestedRelativePathsWithTheUmaskApplied) {
  for (const auto& [mask, mode] : {std::pair<mode_t, mode_t>{022, 0755}, {077, 0700}}) {
    // std::to_string writes the mask in decimal: 022 gives the directory umask18 and 077 gives
    // umask63, so the two rounds never share a tree.
    const std::string base = path("umask" + std::to_string(mask));
    ASSERT_EQ(mkdir(base.c_str(), 0755), 0);
    expectSuccess(ensure({"-path", "x/y/z"}, RunAs().mask(mask).in(base)));
    // Every level is checked, since a run that applied the umask to the last element alone would
    // leave x or x/y with another mode.
    for (const char* created : {"x", "x/y", "x/y/z"}) {
      EXPECT_EQ(permissionsOf(base + "/" + created), mode) << created << " under umask " << mask;
      // No -username is given, so what the run makes stays with root, who ran it.
      EXPECT_EQ(statusOf(base + "/" + created).st_uid, 0u);
    }
  }
}

TEST_F(EnsureDir, SlashesAreKeptAsWritten) {
  // Trailing slashes, a doubled slash, and "." elements name the same directories.
  expectSuccess(ensure({"-path", path("t1/t2//")}));
  expectSuccess(ensure({"-path", "d1//d2"}, RunAs().in(path(""))));
  expectSuccess(ensure({"-path", path("dot/./inner/.")}));
  for (const char* created : {"t1/t2", "d1/d2", "dot/inner"}) {
    EXPECT_TRUE(S_ISDIR(statusOf(path(created)).st_mode)) << created;
  }
  // The root directory has no element to make and is already there, which counts as success.
  expectSuccess(ensure({"-path", "/"}));
}

TEST_F(EnsureDir, LeavesAnExistingDirectoryAsItIs) {
  const std::string existing = path("existing");
  ASSERT_EQ(mkdir(existing.c_str(), 0700), 0);
  ASSERT_EQ(chmod(existing.c_str(), 0500), 0);
  // With a umask of 0 nothing would be held back from a mode set anew, so finding 0500 afterwards
  // shows that the run did not touch it.
  expectSuccess(ensure({"-path", existing}, RunAs().mask(0)));
  EXPECT_EQ(permissionsOf(existing), 0500u);
  EXPECT_EQ(statusOf(existing).st_uid, 0u);
}

TEST_F(EnsureDir, RefusesPathsThatAreNotDirectories) {
  { std::ofstream(path("file")) << "x"; }
  ASSERT_EQ(symlink(path("file").c_str(), path("linkToFile").c_str()), 0);
  ASSERT_EQ(symlink(path("nowhere").c_str(), path("dangling").c_str()), 0);
  struct Case {
    std::string dirPath;
    std::string text;
  };
  // The outer text repeats the path as it was given, while the mkdir part names the element that
  // stopped the run: file/x/y// stops at file. A link to a file is no directory, whereas a
  // dangling link leads nowhere but still takes up the name, hence "file exists".
  const Case cases[] = {
      {path("file"), "can't create dir " + path("file") + ": mkdir " + path("file") + ": not a directory"},
      {path("linkToFile"),
       "can't create dir " + path("linkToFile") + ": mkdir " + path("linkToFile") + ": not a directory"},
      {path("file/x/y//"),
       "can't create dir " + path("file/x/y//") + ": mkdir " + path("file") + ": not a directory"},
      {path("dangling"),
       "can't create dir " + path("dangling") + ": mkdir " + path("dangling") + ": file exists"},
      {"", "can't create dir : mkdir : no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dirPath);
    // A user is named here, yet the expected line is still the one about mkdir: the path's failure
    // is what gets reported.
    expectFailure(ensure({"-path", c.dirPath, "-username", "bob"}), c.text);
  }
  // Without -path at all, the path is empty too.
  expectFailure(ensure({}), "can't create dir : mkdir : no such file or directory");
  // The run must not have created the missing target through the dangling link.
  EXPECT_EQ(access(path("nowhere").c_str(), F_OK), -1);
}

TEST_F(EnsureDir, NamesTheDeepestMissingAncestorOnAReadOnlyFileSystem) {
  const std::string readOnly = path("ro");
  ASSERT_EQ(mkdir(readOnly.c_str(), 0755), 0);
  ASSERT_EQ(mount("tmpfs", readOnly.c_str(), "tmpfs", MS_RDONLY, "size=16k"), 0);
  // Of a, b and c, all missing, the message names a, the one nearest the root, because nothing
  // below it can be made before it.
  expectFailure(ensure({"-path", path("ro/a/b/c")}), "can't create dir " + path("ro/a/b/c") + ": mkdir " +
                                                         path("ro/a") + ": read-only file system");
  // When the last element is itself the missing one, its trailing slashes stay in the mkdir part
  // too.
  expectFailure(ensure({"-path", path("ro/a//")}), "can't create dir " + path("ro/a//") + ": mkdir " +
                                                       path("ro/a//") + ": read-only file system");
  umount2(readOnly.c_str(), MNT_DETACH);
}

TEST_F(EnsureDir, ReportsPermissionDeniedForAnotherUser) {
  FSHELPER_SKIP_IF(test::otherUsersMissing());
  expectFailure(ensure({"-path", path("a/b")}, RunAs().user(kGhostUid)),
                "can't create dir " + path("a/b") + ": mkdir " + path("a") + ": permission denied");
  EXPECT_EQ(access(path("a").c_str(), F_OK), -1);
}

TEST_F(EnsureDir, ADeepPathNeedsOnlyAFewDescriptors) {
  // The walk holds a few handles at a time, whatever the depth.
  if (runsWrapped()) GTEST_SKIP() << "a wrapper such as valgrind needs more descriptors than the limit here";
  std::string deep = path("few");
  for (int i = 1; i <= 40; ++i) deep += "/d" + std::to_string(i);
  expectSuccess(ensure({"-path", deep}, RunAs().then([] {
    // A limit of 8 allows descriptors 0 to 7; with the three standard streams open, five are left
    // for 40 levels, so a walk that kept one open per level would fail. The callback returns an
    // empty string on success and the error text otherwise.
    const struct rlimit few { .rlim_cur = 8, .rlim_max = 8 };
    return setrlimit(RLIMIT_NOFILE, &few) == 0 ? std::string() : errnoText("setrlimit");
  })));
  EXPECT_TRUE(S_ISDIR(statusOf(deep).st_mode));
}

TEST_F(EnsureDir, ALongWalkThroughLinksIsNotBoundByTheCallersStackLimit) {
  // The walk runs in a helper on a stack of its own, which the caller's
  // stack limit does not cut short (a helper going on on a copy of the
  // tool's stack ran out of it here).
  ASSERT_EQ(mkdir(path("chain").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(path("chain/real").c_str(), 0755), 0);
  std::string previous = "real";
  for (int i = 1; i <= 38; ++i) {
    const std::string link = "l" + std::to_string(i);
    // Each link holds the bare name of the one before it, resolved inside chain: l38 leads to l37
    // and so on down to real. The 38 links stay below the 40 that Linux follows in one lookup, so
    // the path itself remains valid.
    ASSERT_EQ(symlink(previous.c_str(), path("chain/" + link).c_str()), 0);
    previous = link;
  }
  std::string deep = path("chain/" + previous);
  for (int i = 0; i < 200; ++i) deep += "/d" + std::to_string(i);
  expectSuccess(ensure({"-path", deep, "-username", "root"}, RunAs().then([] {
    const struct rlimit small { .rlim_cur = 64 * 1024, .rlim_max = 64 * 1024 };
    return setrlimit(RLIMIT_STACK, &small) == 0 ? std::string() : errnoText("setrlimit");
  })));
  EXPECT_TRUE(S_ISDIR(statusOf(deep).st_mode));
}

TEST_F(EnsureDir, FailsCleanlyOnAPathTooDeepForTheSystem) {
  // Thousands of elements, up to the longest argument Linux passes.
  const std::string element = "abcdefghijklmno";
  std::string deep = element;
  std::string firstTooLong;
  // Each round adds 16 bytes, so n elements take 16n - 1. The loop ends at 8192 elements and
  // 131071 bytes, which with the closing NUL fills 128 KiB exactly. 256 elements make 4095 bytes,
  // which still fits; the 257th makes 4111, and that prefix becomes firstTooLong.
  while (deep.size() + 1 + element.size() < 128 * 1024) {
    deep += "/" + element;
    // The system takes paths of up to 4095 bytes.
    if (firstTooLong.empty() && deep.size() >= 4096) firstTooLong = deep;
  }
  expectFailure(ensure({"-path", deep}, RunAs().in(path(""))),
                "can't create dir " + deep + ": mkdir " + firstTooLong + ": file name too long");
}

}  // namespace
}  // namespace fshelper::e2e
