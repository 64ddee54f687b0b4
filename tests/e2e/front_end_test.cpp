// The front end as a caller sees it: the usage listing, flag errors, the
// failure line, and how the process ends.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "support.h"

namespace fshelper::e2e {
namespace {

// Builds the entire stderr text expected when no command runs. The tests compare it with ==, so
// the order of commands, each tab and the closing blank line all count; only the program name
// varies.
std::string usageListing(const std::string& programName) {
  return "Usage: " + programName +
         " COMMAND [ARGUMENTS]\nCommands:\n\n"
         "fs.disks Return all partitions\n  -all\n    \tReturn all disks (eg memory)\n\n"
         "fs.ensureDirWritable Ensure dir exists and writable for user\n"
         "  -path string\n    \tDirectory path\n  -username string\n    \tDirectory owner\n\n"
         "fs.usage Return filesystem usage info\n  -dirPath string\n    \tFilesystem path\n\n";
}

// Unlike the blocks in usageListing, these end without a blank line. A flag error puts its message
// in front of one of them, while a help request prints it alone.
const std::string kUsageOfUsage = "Usage of fs.usage:\n  -dirPath string\n    \tFilesystem path\n";
const std::string kUsageOfDisks = "Usage of fs.disks:\n  -all\n    \tReturn all disks (eg memory)\n";

TEST(UsageListing, WrittenWhenNoCommandMatches) {
  // Command names must match exactly: a different case, a missing letter or a trailing space all
  // lead to the listing. An unknown command also wins over its flags, so "fs.foo -x" ends with
  // status 0, not with the 2 of a flag error.
  const std::vector<std::vector<std::string>> cases = {
      {}, {"fs.Disks"}, {"-h"}, {"--help"}, {""}, {"fs.foo", "-x"}, {"fs.disk"}, {"fs.disks "},
  };
  for (const auto& arguments : cases) {
    const Outcome outcome = run(arguments);
    // The empty case has no arguments[0] to read. The quotes make "" and the trailing space of
    // "fs.disks " visible in a failure message.
    const std::string label = arguments.empty() ? "(none)" : "\"" + arguments[0] + "\"";
    EXPECT_EQ(outcome.err, usageListing(binaryPath())) << label;
    EXPECT_EQ(outcome.out, "") << label;
    EXPECT_EQ(outcome.status, 0) << label;
  }
}

TEST(UsageListing, ShowsArgumentZeroByteForByte) {
  FSHELPER_SKIP_IF(argumentZeroFixed());
  // A space, a tab and bytes that are not valid UTF-8 must come out raw, unlike a bad flag value,
  // which is quoted and escaped.
  for (const std::string programName : {"fsh", "/odd path/with\ttab", "\xff\xfe"}) {
    const Outcome outcome = runWithArgv({programName});
    EXPECT_EQ(outcome.err, usageListing(programName));
    EXPECT_EQ(outcome.status, 0);
  }
}

TEST(UsageListing, EmptyArgumentVector) {
  // Linux hands a program started with no arguments at all an empty
  // argument 0; without that, the tool names itself.
  FSHELPER_SKIP_IF(argumentZeroFixed());
  const Outcome outcome = runWithArgv({});
  EXPECT_TRUE(outcome.err == usageListing("") || outcome.err == usageListing("fshelper")) << outcome.err;
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.status, 0);
}

TEST(FlagErrors, ReportMessageAndUsage) {
  struct Case {
    std::vector<std::string> arguments;
    std::string err;
    int status;
  };
  // Errors give status 2, help gives 0. One or two dashes are accepted and three are not, and
  // messages name the flag with a single dash even when "--all" was given. The bytes 0x01 and 0xFF
  // must appear as the eight characters \x01\xff. A help flag after a valid -dirPath still prints
  // only the usage.
  const std::vector<Case> cases = {
      {{"fs.usage", "-x"}, "flag provided but not defined: -x\n" + kUsageOfUsage, 2},
      {{"fs.usage", "-H"}, "flag provided but not defined: -H\n" + kUsageOfUsage, 2},
      {{"fs.usage", "-dirPath"}, "flag needs an argument: -dirPath\n" + kUsageOfUsage, 2},
      {{"fs.usage", "---dirPath", "/"}, "bad flag syntax: ---dirPath\n" + kUsageOfUsage, 2},
      {{"fs.usage", "-=x"}, "bad flag syntax: -=x\n" + kUsageOfUsage, 2},
      {{"fs.disks", "-all=yes"}, "invalid boolean value \"yes\" for -all: parse error\n" + kUsageOfDisks, 2},
      {{"fs.disks", "-all="}, "invalid boolean value \"\" for -all: parse error\n" + kUsageOfDisks, 2},
      {{"fs.disks", "--all=\x01\xff"},
       "invalid boolean value \"\\x01\\xff\" for -all: parse error\n" + kUsageOfDisks,
       2},
      {{"fs.disks", "-dirPath", "/"}, "flag provided but not defined: -dirPath\n" + kUsageOfDisks, 2},
      {{"fs.usage", "-h"}, kUsageOfUsage, 0},
      {{"fs.usage", "-help"}, kUsageOfUsage, 0},
      {{"fs.usage", "--help"}, kUsageOfUsage, 0},
      {{"fs.usage", "-h=1"}, kUsageOfUsage, 0},
      {{"fs.usage", "-dirPath", "/", "-h"}, kUsageOfUsage, 0},
      {{"fs.ensureDirWritable", "-help"},
       "Usage of fs.ensureDirWritable:\n  -path string\n    \tDirectory path\n  -username string\n    "
       "\tDirectory "
       "owner\n",
       0},
  };
  for (const Case& c : cases) {
    const Outcome outcome = run(c.arguments);
    // Every case needs at least two arguments, since the label reads the second without checking.
    const std::string label = c.arguments[0] + " " + c.arguments[1];
    EXPECT_EQ(outcome.err, c.err) << label;
    EXPECT_EQ(outcome.out, "") << label;
    EXPECT_EQ(outcome.status, c.status) << label;
  }
}

TEST(FailureLine, StartsReportAndEndsWithStatusTwo) {
  const Outcome outcome = run({"fs.usage", "-dirPath", "/does/not/exist"});
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.status, 2);
  // This must stop the test on failure: the last check looks for a second "panic: " from offset 1,
  // which means something only once the first is known to be at offset 0.
  ASSERT_TRUE(outcome.err.starts_with("panic: no such file or directory\n\n")) << outcome.err;
  // The dump tells which command ran, with what, and where the error arose.
  EXPECT_NE(outcome.err.find("\"fs.usage\""), std::string::npos) << outcome.err;
  EXPECT_NE(outcome.err.find("\"/does/not/exist\""), std::string::npos) << outcome.err;
  EXPECT_NE(outcome.err.find("SysError"), std::string::npos) << outcome.err;
  // Exactly one failure line.
  EXPECT_EQ(outcome.err.find("panic: ", 1), std::string::npos);
}

// Starts fshelper with stdout a pipe whose reader is already closed, and
// SIGPIPE ignored and blocked in the parent's disposition handed down.
TEST(BrokenPipe, EndsTheProcessBySigpipeWhateverItInherited) {
  RunOptions options;
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  // The return type is spelled out because the returns differ in type: text names the step that
  // failed, an empty string means success.
  options.setup = [&]() -> std::string {
    // An ignored signal and a blocked one both survive exec. Left as they are, the write would
    // merely fail with EPIPE, so death by SIGPIPE shows that neither setting held.
    signal(SIGPIPE, SIG_IGN);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    close(pipeFds[0]);
    if (dup2(pipeFds[1], 1) < 0) return "dup2";
    return {};
  };
  // Must come before the run: while any process holds the read end, a write can succeed into the
  // pipe's buffer and no SIGPIPE is raised.
  close(pipeFds[0]);  // the parent holds no reader either
  const Outcome outcome = run({"fs.usage", "-dirPath", "/"}, options);
  // The write end has to stay open until the run has started, because the setup step duplicates it
  // onto stdout.
  close(pipeFds[1]);
  EXPECT_EQ(outcome.setupError, "");
  // Checks the terminating signal, as an ordinary exit with a failure status would not satisfy
  // this test.
  EXPECT_EQ(outcome.signal, SIGPIPE);
}

}  // namespace
}  // namespace fshelper::e2e
