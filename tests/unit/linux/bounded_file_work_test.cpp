// Bounded file work: the work runs in a helper with its file calls
// recorded; when a call stalls, the helper is given up on at the limit and
// the work runs again over the record, so that its result is its own error
// for that call timing out. Calls the helper finished are not made again,
// and none after the stalled one is made at all.
//
// The file calls are fakes that count what they are asked; "stall" never
// comes back, "vanish" ends the helper without an answer. The clock is a
// fake too (fake_clock.h).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "errors/path_op_error.h"
#include "fs/ensure.h"
#include "platform/files.h"
#include "platform/linux/file_call_journal.h"
#include "platform/process.h"
#include "unit/linux/fake_clock.h"
#include "unit/linux/fault_injection.h"
#include "unit/linux/helper_build.h"

namespace fshelper::sys {
namespace {

constexpr int kRootFd = 100;
constexpr uid_t kRootOwner = 42;

std::atomic<int> made{0};
std::atomic<int> closed{0};
pid_t testProcess = 0;

int fakeOpenat(int, const char* name, int, mode_t) {
  if (std::strcmp(name, "missing") == 0) {
    errno = ENOENT;
    return -1;
  }
  return kRootFd;
}

int fakeMkdirat(int, const char* name, mode_t) {
  if (std::strcmp(name, "stall") == 0) {
    for (;;) pause();
  }
  if (std::strcmp(name, "vanish") == 0 && ::syscall(SYS_getpid) != testProcess) {
    // As the tool's own end for lack of memory would: the exit handlers
    // must not run in the helper, which shares the tool's memory.
    exitProcess(2);
  }
  if (std::strcmp(name, "taken") == 0) {
    errno = EEXIST;
    return -1;
  }
  ++made;
  return 0;
}

int fakeFstatat(int, const char*, struct stat* status, int) {
  std::memset(status, 0, sizeof *status);
  status->st_mode = S_IFDIR | 0755;
  status->st_uid = kRootOwner;
  return 0;
}

ssize_t fakeReadlinkat(int, const char*, char* buffer, size_t size) {
  const std::string text = "../target";
  const std::size_t length = std::min(size, text.size());
  std::memcpy(buffer, text.data(), length);
  return static_cast<ssize_t>(length);
}

// Makes each name in the root, then reads the root's owner; the first
// failure is the result, in the words of a real caller.
Result<void> makeAll(const std::vector<std::string>& names) {
  Result<FileHandle> root = openRoot();
  if (!root) return fail(PathOpError::make("open", "/", root.error()));
  for (const std::string& name : names) {
    const Result<void> result = makeDirectory(*root, name, 0755);
    if (!result) return fail(PathOpError::make("mkdir", name, result.error()));
  }
  const Result<FileStatus> status = statusOf(*root);
  if (!status) return fail(PathOpError::make("stat", "/", status.error()));
  if (status->owner != kRootOwner) return fail(PathOpError::make("stat", "/", nullptr));
  return {};
}

class BoundedFileWork : public ::testing::Test {
 protected:
  void SetUp() override {
    testProcess = static_cast<pid_t>(::syscall(SYS_getpid));
    made = 0;
    closed = 0;
    useFakeClock(syscalls);
    faults->openat = fakeOpenat;
    faults->mkdirat = fakeMkdirat;
    faults->fstatat = fakeFstatat;
    faults->readlinkat = fakeReadlinkat;
    faults->close = [](int) {
      ++closed;
      return 0;
    };
  }

  static Result<void> run(const std::vector<std::string>& names) {
    auto work = [&names] { return makeAll(names); };
    return boundedFileWork(std::chrono::seconds(5), work);
  }

  static Nanoseconds elapsed() { return fakeElapsed(); }

  ScopedSyscalls faults;
};

TEST_F(BoundedFileWork, FinishedWorkGivesItsAnswerWithEveryCallMadeOnce) {
  EXPECT_TRUE(run({"a", "b"}));
  EXPECT_EQ(made, 2);
  const Result<void> taken = run({"c", "taken", "d"});
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error()->text(), "mkdir taken: file exists");
  EXPECT_EQ(made, 3);
  EXPECT_EQ(elapsed(), 0);
  // The real entries are back.
  EXPECT_EQ(syscalls.mkdirat, fakeMkdirat);
}

TEST_F(BoundedFileWork, StalledCallTimesOutWithTheWorksOwnError) {
  if (!kHelperProcesses) GTEST_SKIP() << "this build makes its calls in-process (for valgrind)";
  for (const bool withCloseRange : {true, false}) {
    SCOPED_TRACE(withCloseRange ? "close_range" : "descriptors closed one by one");
    if (!withCloseRange) {
      // A kernel before 5.9: the helper's closes come before the work's
      // calls and are none of the record.
      faults->closeRange = [](unsigned, unsigned, int) {
        errno = ENOSYS;
        return -1;
      };
    }
    fakeNow = kFakeClockStart;
    made = 0;
    closed = 0;
    const Result<void> result = run({"a", "stall", "b"});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error()->text(), "mkdir stall: operation timed out");
    // The limit, and at most the moment given to the killed helper to end.
    EXPECT_GE(fakeElapsed(), 5 * kSecond);
    EXPECT_LE(fakeElapsed(), 5 * kSecond + 100 * kMillisecond);
    // "a" was made by the helper and not again; "b" comes after the stall.
    EXPECT_EQ(made, 1);
    // The run here closed nothing: the root handle it let go of was the
    // helper's, which is stuck with it.
    EXPECT_EQ(closed, withCloseRange ? 0 : 1024);
    EXPECT_EQ(syscalls.mkdirat, fakeMkdirat);
  }
}

// Torn down by the exit handlers.
struct TornDown {
  ~TornDown() { torn = true; }
  bool torn = false;
};

TEST_F(BoundedFileWork, HelperLostWithoutAnAnswerRunsTheWorkAgainHere) {
  if (!kHelperProcesses) GTEST_SKIP() << "this build makes its calls in-process (for valgrind)";
  static TornDown tornDown;
  EXPECT_TRUE(run({"a", "vanish"}));
  EXPECT_FALSE(tornDown.torn);
  // "a" by the helper that vanished and again by the run here, which makes
  // "vanish" too.
  EXPECT_EQ(made, 3);
}

TEST_F(BoundedFileWork, WithoutHelperTheWorkRunsHere) {
  faults->clone = [](int (*)(void*), void*, int, void*, pid_t*, pid_t*) {
    errno = EAGAIN;
    return -1;
  };
  EXPECT_TRUE(run({"a"}));
  EXPECT_EQ(made, 1);
}

// fs.ensureDirWritable stalled in its second read of the account file (by
// login name), after the first (by user id) filled the current-account
// memo: the run over the record starts from an empty memo, reads the file
// as the helper did, and fails at the search that stalled.
std::atomic<int> accountFileOpenings{0};
std::atomic<int> readsOfThisOpening{0};

TEST_F(BoundedFileWork, EnsureStalledInTheSecondAccountSearchNamesIt) {
  if (!kHelperProcesses) GTEST_SKIP() << "this build makes its calls in-process (for valgrind)";
  accountFileOpenings = 0;
  faults->open = [](const char*, int, mode_t) {
    if (++accountFileOpenings == 2) {
      for (;;) pause();
    }
    readsOfThisOpening = 0;
    return 50;
  };
  faults->read = [](int, void* buffer, size_t count) -> ssize_t {
    // One line, for the running user, then the end.
    const std::string text = "me:x:" + std::to_string(getuid()) + ":0::/home/me:/bin/sh\n";
    if (readsOfThisOpening++ > 0 || count < text.size()) return 0;
    std::memcpy(buffer, text.data(), text.size());
    return static_cast<ssize_t>(text.size());
  };
  const Result<void> result = EnsureDirWritable("/x", "bob");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error()->text(), "user bob not found. open /etc/passwd: operation timed out");
  EXPECT_EQ(accountFileOpenings, 2);
}

// The journal on its own: what was recorded comes back, output included,
// and the first call it does not hold, with all after it, times out.
TEST(FileCallJournal, ReplaysWhatWasRecordedThenTimesOut) {
  ScopedSyscalls faults;
  faults->openat = fakeOpenat;
  faults->fstatat = fakeFstatat;
  faults->readlinkat = fakeReadlinkat;
  FileCallJournal journal;
  journal.record();
  struct stat status {};
  char text[16] = {};
  EXPECT_EQ(syscalls.openat(AT_FDCWD, "missing", 0, 0), -1);
  EXPECT_EQ(syscalls.openat(AT_FDCWD, "x", 0, 0), kRootFd);
  EXPECT_EQ(syscalls.fstatat(kRootFd, "", &status, 0), 0);
  EXPECT_EQ(syscalls.readlinkat(kRootFd, "", text, sizeof text), 9);
  EXPECT_EQ(journal.finished(), 4U);
  journal.replay();

  struct Replayed {
    long result;
    int error;
  };
  std::vector<Replayed> replayed;
  auto note = [&](long result) { replayed.push_back({result, result < 0 ? errno : 0}); };
  status = {};
  std::memset(text, 0, sizeof text);
  note(syscalls.openat(AT_FDCWD, "missing", 0, 0));
  note(syscalls.openat(AT_FDCWD, "x", 0, 0));
  note(syscalls.fstatat(kRootFd, "", &status, 0));
  note(syscalls.readlinkat(kRootFd, "", text, sizeof text));
  // Past the record; and a call of another kind than recorded would be too.
  note(syscalls.mkdirat(kRootFd, "y", 0755));
  note(syscalls.openat(AT_FDCWD, "x", 0, 0));
  journal.stop();

  ASSERT_EQ(replayed.size(), 6U);
  EXPECT_EQ(replayed[0].result, -1);
  EXPECT_EQ(replayed[0].error, ENOENT);
  EXPECT_EQ(replayed[1].result, kRootFd);
  EXPECT_EQ(replayed[2].result, 0);
  EXPECT_EQ(status.st_uid, kRootOwner);
  EXPECT_EQ(replayed[3].result, 9);
  EXPECT_STREQ(text, "../target");
  for (std::size_t i = 4; i < replayed.size(); ++i) {
    EXPECT_EQ(replayed[i].result, -1) << i;
    EXPECT_EQ(replayed[i].error, ETIMEDOUT) << i;
  }
  EXPECT_EQ(syscalls.openat, fakeOpenat);
}

TEST(FileCallJournal, ClosesBelowTheBoundAreLeftOpenAndReplayedAsDone) {
  ScopedSyscalls faults;
  static std::vector<int> madeCloses;
  madeCloses.clear();
  faults->close = [](int fd) {
    madeCloses.push_back(fd);
    return 0;
  };
  // Handles 1, 2 and 3, in that order: 1 and 3 name places, 2 is a file
  // being read.
  static int opened = 0;
  opened = 0;
  faults->openat = [](int, const char*, int, mode_t) { return ++opened; };
  FileCallJournal journal;
  journal.record(3);
  const auto walk = [] {
    EXPECT_EQ(syscalls.openat(AT_FDCWD, "a", O_PATH, 0), 1);
    EXPECT_EQ(syscalls.openat(AT_FDCWD, "b", O_RDONLY, 0), 2);
    EXPECT_EQ(syscalls.openat(AT_FDCWD, "c", O_PATH, 0), 3);
    // Only 1 is both a place and below the bound. It is left open once: the
    // second close of 1 is taken for that of a later handle of that number.
    for (int fd : {1, 2, 3, 1}) EXPECT_EQ(syscalls.close(fd), 0) << fd;
  };
  walk();
  journal.replay();
  walk();
  journal.stop();
  EXPECT_EQ(madeCloses, (std::vector<int>{2, 3, 1}));
}

TEST(FileCallJournal, AKindOtherThanRecordedTimesOutWithAllAfterIt) {
  ScopedSyscalls faults;
  faults->openat = fakeOpenat;
  faults->mkdirat = [](int, const char*, mode_t) { return 0; };
  FileCallJournal journal;
  journal.record();
  EXPECT_EQ(syscalls.openat(AT_FDCWD, "x", 0, 0), kRootFd);
  EXPECT_EQ(syscalls.mkdirat(kRootFd, "y", 0755), 0);
  journal.replay();
  errno = 0;
  EXPECT_EQ(syscalls.mkdirat(kRootFd, "y", 0755), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  // Recorded second, but the way has already parted from the record.
  EXPECT_EQ(syscalls.mkdirat(kRootFd, "y", 0755), -1);
}

TEST(FileCallJournal, KeepsWhatCallsWroteOnlyUpToItsBound) {
  ScopedSyscalls faults;
  faults->read = [](int, void* buffer, size_t count) -> ssize_t {
    std::memset(buffer, 'x', count);
    return static_cast<ssize_t>(count);
  };
  FileCallJournal journal;
  journal.record();
  std::vector<char> buffer(kKeptOutputBytes / 2);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(syscalls.read(0, buffer.data(), buffer.size()), std::ssize(buffer));
  journal.replay();
  // Two halves were kept; the third read is past the bound and counts as
  // the one that stalled.
  for (int i = 0; i < 2; ++i) {
    std::fill(buffer.begin(), buffer.end(), '\0');
    EXPECT_EQ(syscalls.read(0, buffer.data(), buffer.size()), std::ssize(buffer));
    EXPECT_EQ(buffer.back(), 'x');
  }
  errno = 0;
  EXPECT_EQ(syscalls.read(0, buffer.data(), buffer.size()), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
}

}  // namespace
}  // namespace fshelper::sys
