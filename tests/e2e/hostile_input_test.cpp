// Inputs a careless or hostile caller may pass: huge paths, huge argument
// lists, every byte value, and standard streams that cannot be written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "support.h"

namespace fshelper::e2e {
namespace {

// Linux takes no single argument longer than 128 KiB, so this is the longest
// path a caller can pass.
constexpr std::size_t kLongestArgument = 128 * 1024 - 1;

TEST(HostileInput, HugePathIsRefusedClearly) {
  const Outcome outcome = run({"fs.usage", "-dirPath", "/" + std::string(kLongestArgument - 1, 'p')});
  EXPECT_EQ(outcome.status, 2);
  EXPECT_EQ(outcome.out, "");
  EXPECT_TRUE(outcome.err.starts_with("panic: file name too long\n\n")) << outcome.err.substr(0, 200);
  // The dump names the argument's size instead of repeating a megabyte.
  EXPECT_LT(outcome.err.size(), 4096u);
  EXPECT_NE(outcome.err.find("(131071 bytes)"), std::string::npos);
}

TEST(HostileInput, HundredThousandArguments) {
  std::vector<std::string> flags{"fs.usage"};
  for (int i = 0; i < 50000; ++i) {
    flags.push_back("-dirPath");
    flags.push_back(i % 2 ? "/" : "/nope");
  }
  Outcome outcome = run(flags);
  EXPECT_EQ(outcome.status, 0) << outcome.err.substr(0, 200);
  EXPECT_TRUE(outcome.out.starts_with("{\"freeSize\":")) << outcome.out;

  std::vector<std::string> leftOver{"fs.usage", "-dirPath", "/nope"};
  leftOver.resize(100000, "extra");
  outcome = run(leftOver);
  EXPECT_EQ(outcome.status, 2);
  EXPECT_TRUE(outcome.err.starts_with("panic: no such file or directory\n\n"));
  EXPECT_NE(outcome.err.find("(99999 in all)"), std::string::npos) << outcome.err.substr(0, 600);
}

TEST(HostileInput, EveryByteValueInAPath) {
  ScratchDir scratch;
  for (int byte = 1; byte <= 0xFF; ++byte) {
    if (byte == '/') continue;
    const std::string path = scratch / ("x" + std::string(1, static_cast<char>(byte)) + "y");
    const Outcome outcome = run({"fs.usage", "-dirPath", path});
    EXPECT_EQ(outcome.status, 2) << byte;
    EXPECT_EQ(outcome.out, "") << byte;
    EXPECT_TRUE(outcome.err.starts_with("panic: no such file or directory\n\n")) << byte;
  }
}

std::string redirect(int target, const char* path, int flags) {
  const int fd = open(path, flags);
  return fd >= 0 && dup2(fd, target) == target ? std::string() : std::string("redirect to ") + path;
}

// stdout that takes nothing: closed, a full device, a device that fails.
// The result did not reach the caller, so the run fails with the system's
// reason.
TEST(HostileInput, UnwritableStandardOutput) {
  struct Case {
    const char* label;
    std::function<std::string()> setup;
    std::string failureLine;
  };
  const Case cases[] = {
      {"closed", [] { return close(1) == 0 ? std::string() : std::string("close"); },
       "panic: bad file descriptor\n\n"},
      {"opened for reading only", [] { return redirect(1, "/dev/null", O_RDONLY); },
       "panic: bad file descriptor\n\n"},
      {"/dev/full", [] { return redirect(1, "/dev/full", O_WRONLY); }, "panic: no space left on device\n\n"},
  };
  for (const Case& c : cases) {
    RunOptions options;
    options.setup = c.setup;
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"fs.usage", "-dirPath", "/"}, std::vector<std::string>{"fs.disks"}}) {
      const Outcome outcome = run(arguments, options);
      const std::string label = std::string(c.label) + ", " + arguments[0];
      EXPECT_EQ(outcome.setupError, "") << label;
      EXPECT_EQ(outcome.status, 2) << label;
      EXPECT_TRUE(outcome.err.starts_with(c.failureLine + "command \"" + arguments[0] + "\" failed\n"))
          << label << ": " << outcome.err;
    }
    // A run that fails anyway keeps its own failure line.
    const Outcome outcome = run({"fs.usage", "-dirPath", "/nope"}, options);
    EXPECT_EQ(outcome.status, 2) << c.label;
    EXPECT_TRUE(outcome.err.starts_with("panic: no such file or directory\n\n")) << c.label;
  }
}

// stderr that takes nothing changes no status: nobody is left to tell.
TEST(HostileInput, UnwritableStandardError) {
  struct Case {
    std::vector<std::string> arguments;
    int status;
  };
  const Case cases[] = {
      {{"fs.nothing"}, 0},
      {{"fs.usage", "-h"}, 0},
      {{"fs.usage", "-x"}, 2},
      {{"fs.usage", "-dirPath", "/nope"}, 2},
  };
  for (const auto& setup :
       {std::function<std::string()>([] { return close(2) == 0 ? "" : "close"; }),
        std::function<std::string()>([] { return redirect(2, "/dev/full", O_WRONLY); })}) {
    for (const Case& c : cases) {
      RunOptions options;
      options.setup = setup;
      const Outcome outcome = run(c.arguments, options);
      EXPECT_EQ(outcome.setupError, "") << c.arguments[0];
      EXPECT_EQ(outcome.signal, 0) << c.arguments[0];
      EXPECT_EQ(outcome.status, c.status) << c.arguments[0];
      EXPECT_EQ(outcome.out, "") << c.arguments[0];
    }
  }
}

// A file system that fills up halfway through the listing: what fitted stays
// written, and the status tells that it is not the whole result.
TEST(HostileInput, StandardOutputOnAFileSystemThatFillsUp) {
  if (!canUseMountNamespaces()) GTEST_SKIP() << test::mountNamespacesMissing();
  // In the test process's own private namespace, which the run inherits.
  ASSERT_EQ(enterPrivateMountNamespace(), "");
  char pattern[] = "/tmp/fshelper-full-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string base = pattern;
  // One page for the output, and mounts enough for a listing of several.
  ASSERT_EQ(mountTmpfs(base, "fshelper-full", "size=1m"), "");
  ASSERT_EQ(mountTmpfs(base + "/tiny", "tiny", "size=4k"), "");
  for (int k = 0; k < 40; ++k) {
    ASSERT_EQ(mountTmpfs(base + "/" + std::string(100, 'm') + std::to_string(k), "many", "size=4k"), "");
  }
  const std::string file = base + "/tiny/out";
  RunOptions options;
  options.setup = [&] { return redirect(1, file.c_str(), O_WRONLY | O_CREAT | O_TRUNC); };
  const Outcome outcome = run({"fs.disks"}, options);
  EXPECT_EQ(outcome.setupError, "");
  EXPECT_EQ(outcome.status, 2);
  EXPECT_TRUE(outcome.err.starts_with("panic: no space left on device\n\ncommand \"fs.disks\" failed\n"))
      << outcome.err;
  std::string written;
  if (FILE* stream = fopen(file.c_str(), "rb")) {
    char chunk[4096];
    for (std::size_t count; (count = fread(chunk, 1, sizeof chunk, stream)) > 0;)
      written.append(chunk, count);
    fclose(stream);
  }
  EXPECT_EQ(written.size(), 4096u);
  EXPECT_TRUE(written.starts_with("[{\"device\":")) << written.substr(0, 64);
  umount2(base.c_str(), MNT_DETACH);
  rmdir(base.c_str());
}

}  // namespace
}  // namespace fshelper::e2e
