// Runs under a data-size limit (RLIMIT_DATA, as prlimit --data sets it),
// stepped a page at a time from the least with which the C library can start
// a program of this build up to well past the least with which the command
// succeeds.
// At every step a run either ends as it would without the limit, or ends
// cleanly for lack of memory: exit status 2, standard error starting with
// the failure line "panic: cannot allocate memory" (or, for
// fs.ensureDirWritable without memory for the helper its work runs in,
// its own failure line ending in that reason), nothing on standard output.
// Never by a signal.
#include <elf.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "support.h"

namespace fshelper::e2e {
namespace {

// Limits are stepped a page at a time.
const rlim_t kPage = static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
// Past the least limit with which a command succeeded, a few more steps
// cover the allocations of its success path once more.
constexpr rlim_t kStepsPastSuccess = 16;
constexpr rlim_t kGreatestLimit = rlim_t{256} << 20;

const std::string kOutOfMemory = "panic: cannot allocate memory\n\n";

Outcome runLimited(const std::vector<std::string>& arguments, rlim_t limit, const char* program = nullptr) {
  RunOptions options;
  options.setup = [limit]() -> std::string {
    const rlimit data{.rlim_cur = limit, .rlim_max = limit};
    return setrlimit(RLIMIT_DATA, &data) == 0 ? "" : std::string("setrlimit: ") + std::strerror(errno);
  };
  options.program = program;
  return run(arguments, options);
}

// The bytes of a static binary's writable data (its .data and .bss),
// which the system sets up before the program runs; 0 when unreadable.
std::uint64_t writableData(const char* binary) {
  std::ifstream file(binary, std::ios::binary);
  Elf64_Ehdr header{};
  if (!file.read(reinterpret_cast<char*>(&header), sizeof header)) return 0;
  std::uint64_t bytes = 0;
  for (int i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr segment{};
    file.seekg(static_cast<std::streamoff>(header.e_phoff + i * header.e_phentsize));
    if (!file.read(reinterpret_cast<char*>(&segment), sizeof segment)) return 0;
    if (segment.p_type == PT_LOAD && (segment.p_flags & PF_W) != 0) bytes += segment.p_memsz;
  }
  return bytes;
}

// The least limit, a page multiple, with which the least program of this
// build runs: what the C library's own start-up needs.
rlim_t leastStartingLimit() {
  rlim_t low = 0;
  rlim_t high = kGreatestLimit;
  while (high - low > kPage) {
    const rlim_t middle = (low + high) / 2 / kPage * kPage;
    (runLimited({}, middle, FSHELPER_START_UP_FLOOR).status != 0 ? low : high) = middle;
  }
  return high;
}

struct Case {
  std::string label;
  std::vector<std::string> arguments;
  // How the run ends without a limit.
  int status;
  std::string errStart;
  bool writesResult;
  // Whether some limit past start-up leaves too little for the run. Small
  // runs make do with the room the C library's own start-up has claimed.
  bool mustRunOut = true;
  // The failure line of a run without memory for its helper, when it has
  // one of its own.
  std::string outOfMemoryLine = kOutOfMemory;
};

// Steps through the limits for one case; gives the number of runs that
// succeeded and that ran out of memory.
void stepThroughLimits(const Case& c, rlim_t start) {
  int normal = 0;
  int outOfMemory = 0;
  rlim_t stepsLeft = kStepsPastSuccess;
  for (rlim_t limit = start; limit <= kGreatestLimit && stepsLeft > 0; limit += kPage) {
    const Outcome outcome = runLimited(c.arguments, limit);
    ASSERT_EQ(outcome.setupError, "") << c.label;
    const std::string where = c.label + " with " + std::to_string(limit) + " bytes of data";
    ASSERT_EQ(outcome.signal, 0) << where << ": " << outcome.err;
    if (outcome.status == 2 &&
        (outcome.err.starts_with(kOutOfMemory) || outcome.err.starts_with(c.outOfMemoryLine))) {
      EXPECT_EQ(outcome.out, "") << where;
      // The dump names the run as after any failure.
      EXPECT_NE(outcome.err.find("command \"" + c.arguments[0] + "\" failed\n"), std::string::npos) << where;
      ++outOfMemory;
      continue;
    }
    EXPECT_EQ(outcome.status, c.status) << where << ": " << outcome.err;
    EXPECT_TRUE(outcome.err.starts_with(c.errStart)) << where << ": " << outcome.err;
    EXPECT_EQ(outcome.out.empty(), !c.writesResult) << where;
    ++normal;
    --stepsLeft;
  }
  EXPECT_EQ(stepsLeft, 0u) << c.label << " never ended normally";
  if (c.mustRunOut) {
    EXPECT_GT(outOfMemory, 0) << c.label << " never ran out of memory";
  }
  std::printf("%s: %d runs out of memory, %d normal, from %llu bytes on\n", c.label.c_str(), outOfMemory,
              normal, static_cast<unsigned long long>(start));
}

// The failure line of fs.ensureDirWritable without memory for its helper:
// the work never began.
std::string noHelperMemory(const std::string& path) {
  return "panic: can't create dir " + path + ": mkdir " + path + ": cannot allocate memory\n\n";
}

class OutOfMemory : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "AddressSanitizer reserves terabytes of shadow memory and refuses to run under a data "
                    "limit; the unit tests cover the end for lack of memory in this build";
#endif
    if (runsWrapped()) GTEST_SKIP() << "a wrapper such as valgrind would run under the limit instead";
    // Past what the C library's start-up needs for the least program, and
    // for fshelper's own static data, which it sets up too: from there on
    // every run reaches fshelper's own code. That data stays small, so
    // that a run can end cleanly under any limit a program can start with.
    const std::uint64_t ownData = writableData(binaryPath()) - writableData(FSHELPER_START_UP_FLOOR);
    EXPECT_LE(ownData, std::uint64_t{32} << 10) << "bytes of static data of fshelper's own";
    start_ = leastStartingLimit() + (ownData + kPage - 1) / kPage * kPage;
  }

  rlim_t start_ = 0;
};

TEST_F(OutOfMemory, EveryCommandEndsCleanlyAtEveryLimit) {
  char pattern[] = "/tmp/fshelper-oom-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr) << std::strerror(errno);
  const std::string scratch = pattern;
  // Arguments of a hundred kilobytes and more, which the run copies.
  const std::string longName(120000, 'x');  // one argument holds at most 128 KiB
  const std::vector<std::string> manyArguments(20000, "arg");
  std::vector<std::string> unknownWithMany{"fs.nothing"};
  unknownWithMany.insert(unknownWithMany.end(), manyArguments.begin(), manyArguments.end());
  // The run gives the directory to whoever runs the test, which a plain
  // user may do as well as root.
  const passwd* self = getpwuid(geteuid());
  ASSERT_NE(self, nullptr) << "no account line for uid " << geteuid();
  const std::string owner = self->pw_name;
  const Case cases[] = {
      {"usage listing", {"fs.nothing"}, 0, "Usage: ", false, false},
      {"usage listing, 20000 arguments", unknownWithMany, 0, "Usage: ", false},
      {"help request", {"fs.usage", "-h"}, 0, "Usage of fs.usage:\n", false, false},
      {"flag error", {"fs.disks", "-x"}, 2, "flag provided but not defined: -x\n", false, false},
      {"flag error, long flag",
       {"fs.disks", "-" + longName},
       2,
       "flag provided but not defined: -xxx",
       false},
      {"fs.usage", {"fs.usage", "-dirPath", "/"}, 0, "", true, false},
      {"failing fs.usage",
       {"fs.usage", "-dirPath", "/does/not/exist"},
       2,
       "panic: no such file or directory\n",
       false,
       false},
      {"fs.usage, long path",
       {"fs.usage", "-dirPath", "/" + longName},
       2,
       "panic: file name too long\n",
       false,
       false},
      {"fs.disks", {"fs.disks"}, 0, "", true, false},
      {"fs.ensureDirWritable",
       {"fs.ensureDirWritable", "-path", scratch + "/a/b/c", "-username", owner},
       0,
       "",
       false,
       false,
       noHelperMemory(scratch + "/a/b/c")},
      {"fs.ensureDirWritable, long path",
       {"fs.ensureDirWritable", "-path", scratch + "/" + longName, "-username", owner},
       2,
       "panic: can't create dir ",
       false,
       true,
       noHelperMemory(scratch + "/" + longName)},
  };
  for (const Case& c : cases) stepThroughLimits(c, start_);
  for (const char* dir : {"/a/b/c", "/a/b", "/a", ""}) rmdir((scratch + dir).c_str());
}

// The listing of a large table takes memory in proportion: the table's
// text, its records and the JSON text each grow with it.
TEST_F(OutOfMemory, ListingOfFifteenHundredMounts) {
  if (!canUseMountNamespaces()) GTEST_SKIP() << test::mountNamespacesMissing();
  // The mounts are made once in the test process's own private namespace,
  // which every run inherits, and go with it.
  ASSERT_EQ(enterPrivateMountNamespace(), "");
  char pattern[] = "/tmp/fshelper-oom-mounts-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr) << std::strerror(errno);
  const std::string base = pattern;
  ASSERT_EQ(mountTmpfs(base, "fshelper-oom", "size=1m"), "");
  constexpr int kMounts = 1500;
  for (int k = 0; k < kMounts; ++k) {
    char name[16];
    std::snprintf(name, sizeof name, "/%04d", k);
    ASSERT_EQ(mountTmpfs(base + name, "oom" + std::string(name + 1), "size=4k"), "");
  }
  stepThroughLimits({"fs.disks of 1500 mounts", {"fs.disks"}, 0, "", true}, start_);
  umount2(base.c_str(), MNT_DETACH);
  rmdir(base.c_str());
}

}  // namespace
}  // namespace fshelper::e2e
