// Inputs a careless or hostile caller may pass: huge paths, huge argument
// lists, every byte value, and standard streams that cannot be written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "run.h"
#include "scratch_dir.h"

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

// stdout that takes nothing: closed, or a full device. The result is lost,
// but the command did its work; status and stderr stay as they are.
TEST(HostileInput, UnwritableStandardOutput) {
  struct Case {
    const char* label;
    std::function<std::string()> setup;
  };
  const Case cases[] = {
      {"closed", [] { return close(1) == 0 ? std::string() : std::string("close"); }},
      {"/dev/full",
       [] {
         const int full = open("/dev/full", O_WRONLY);
         return full >= 0 && dup2(full, 1) == 1 ? std::string() : std::string("/dev/full");
       }},
  };
  for (const Case& c : cases) {
    RunOptions options;
    options.setup = c.setup;
    Outcome outcome = run({"fs.usage", "-dirPath", "/"}, options);
    EXPECT_EQ(outcome.setupError, "") << c.label;
    EXPECT_EQ(outcome.status, 0) << c.label;
    EXPECT_EQ(outcome.err, "") << c.label;
    outcome = run({"fs.usage", "-dirPath", "/nope"}, options);
    EXPECT_EQ(outcome.status, 2) << c.label;
    EXPECT_TRUE(outcome.err.starts_with("panic: no such file or directory\n\n")) << c.label;
  }
}

}  // namespace
}  // namespace fshelper::e2e
