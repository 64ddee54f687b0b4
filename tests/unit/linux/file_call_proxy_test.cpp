// File calls made by a helper on the tool's behalf: the same answers as
// the calls themselves, in the C library's convention, with buffers the
// caller never lends to a call; a stalled call given up when the budget
// runs out, with the error of the step that stalled; and the calls made in
// the process itself when no helper can be made.
//
// A stalled call is a fake that never returns; the helper that makes it is
// killed. The clock is a fake too, which jumps to a wait's deadline when
// nothing ends the wait within a real moment, so that seconds of stall
// cost milliseconds of test.
#include "platform/linux/file_call_proxy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/futex.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "fs/ensure.h"
#include "platform/files.h"
#include "unit/linux/fault_injection.h"

namespace fshelper::sys {
namespace {

#ifdef FSHELPER_NO_HELPER_PROCESSES
constexpr bool kHelperProcesses = false;
#else
constexpr bool kHelperProcesses = true;
#endif

// State of the fakes; helpers share the test's memory, so they see it too.
std::atomic<Nanoseconds> fakeNow{0};
std::atomic<pid_t> callerOfLastCall{0};
std::atomic<const void*> lastBuffer{nullptr};
std::atomic<int> calls{0};
// The path whose open never returns, and whether mkdirat never returns.
const char* stalledOpen = "";
std::atomic<bool> mkdirStalls{false};
Syscalls real = realSyscalls();

pid_t rawPid() { return static_cast<pid_t>(::syscall(SYS_getpid)); }

void noteCall(const void* buffer = nullptr) {
  ++calls;
  callerOfLastCall = rawPid();
  lastBuffer = buffer;
}

[[noreturn]] void stall() {
  for (;;) ::pause();
}

int fakeClock(clockid_t, struct timespec* time) {
  const Nanoseconds now = fakeNow.load();
  time->tv_sec = now / kSecond;
  time->tv_nsec = now % kSecond;
  return 0;
}

// A wait with a deadline waits a real moment, then lets the fake clock
// reach the deadline.
long fakeFutex(int* word, int operation, int value, const struct timespec* timeout, unsigned mask) {
  if ((operation & FUTEX_CMD_MASK) != FUTEX_WAIT_BITSET || timeout == nullptr) {
    return real.futex(word, operation, value, timeout, mask);
  }
  const struct timespec moment { .tv_sec = 0, .tv_nsec = 50 * kMillisecond };
  if (::syscall(SYS_futex, word, FUTEX_WAIT | FUTEX_PRIVATE_FLAG, value, &moment, nullptr, 0) == 0 ||
      errno != ETIMEDOUT) {
    return 0;
  }
  const Nanoseconds deadline = Nanoseconds{timeout->tv_sec} * kSecond + timeout->tv_nsec;
  Nanoseconds now = fakeNow.load();
  while (now < deadline && !fakeNow.compare_exchange_weak(now, deadline)) {
  }
  errno = ETIMEDOUT;
  return -1;
}

class FileCallProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    fakeNow = 1000 * kSecond;
    calls = 0;
    stalledOpen = "";
    mkdirStalls = false;
    char pattern[] = "/tmp/fshelper-proxy-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    faults->clock_gettime = fakeClock;
    faults->futex = fakeFutex;
    faults->open = [](const char* path, int flags, mode_t mode) {
      noteCall();
      if (std::strcmp(path, stalledOpen) == 0) stall();
      return real.open(path, flags, mode);
    };
    faults->read = [](int fd, void* buffer, size_t count) {
      noteCall(buffer);
      return real.read(fd, buffer, count);
    };
    faults->openat = [](int dirFd, const char* name, int flags, mode_t mode) {
      noteCall();
      return real.openat(dirFd, name, flags, mode);
    };
    faults->mkdirat = [](int dirFd, const char* name, mode_t mode) {
      noteCall();
      if (mkdirStalls) stall();
      return real.mkdirat(dirFd, name, mode);
    };
    faults->fstatat = [](int fd, const char* name, struct stat* status, int flags) {
      noteCall(status);
      return real.fstatat(fd, name, status, flags);
    };
    faults->readlinkat = [](int fd, const char* name, char* buffer, size_t size) {
      noteCall(buffer);
      return real.readlinkat(fd, name, buffer, size);
    };
  }

  void TearDown() override { std::filesystem::remove_all(dir_); }

  static Nanoseconds elapsed() { return fakeNow.load() - 1000 * kSecond; }

  ScopedSyscalls faults;
  std::string dir_;
};

TEST_F(FileCallProxy, CallsGiveTheSameAnswersInTheLibrarysConvention) {
  std::ofstream(dir_ + "/file") << "some text";
  ASSERT_EQ(symlink("target/of/link", (dir_ + "/link").c_str()), 0);
  proxyFileCalls(kSecond);
  // Made by a helper, unless this build makes none.
  auto madeBy = [] { return (callerOfLastCall != rawPid()) == kHelperProcesses; };

  EXPECT_EQ(syscalls.mkdirat(AT_FDCWD, (dir_ + "/d").c_str(), 0755), 0);
  EXPECT_TRUE(madeBy());
  errno = 0;
  EXPECT_EQ(syscalls.mkdirat(AT_FDCWD, (dir_ + "/d").c_str(), 0755), -1);
  EXPECT_EQ(errno, EEXIST);
  errno = 0;
  EXPECT_EQ(syscalls.openat(AT_FDCWD, (dir_ + "/none").c_str(), O_PATH, 0), -1);
  EXPECT_EQ(errno, ENOENT);

  const int handle = syscalls.openat(AT_FDCWD, (dir_ + "/d").c_str(), O_PATH | O_DIRECTORY, 0);
  ASSERT_GE(handle, 0);
  struct stat status {};
  ASSERT_EQ(syscalls.fstatat(handle, "", &status, AT_EMPTY_PATH), 0);
  EXPECT_TRUE(S_ISDIR(status.st_mode));
  // A call given up on may still write when it ends: never into the
  // caller's memory.
  EXPECT_TRUE(!kHelperProcesses || lastBuffer.load() != &status);
  EXPECT_EQ(syscalls.close(handle), 0);
  EXPECT_EQ(fcntl(handle, F_GETFD), -1);

  char text[PATH_MAX];
  const ssize_t length = syscalls.readlinkat(AT_FDCWD, (dir_ + "/link").c_str(), text, sizeof text);
  EXPECT_EQ(std::string(text, length > 0 ? static_cast<std::size_t>(length) : 0), "target/of/link");
  EXPECT_TRUE(!kHelperProcesses || lastBuffer.load() != text);

  const int file = syscalls.open((dir_ + "/file").c_str(), O_RDONLY | O_CLOEXEC, 0);
  ASSERT_GE(file, 0);
  char data[64];
  const ssize_t count = syscalls.read(file, data, sizeof data);
  EXPECT_EQ(std::string(data, count > 0 ? static_cast<std::size_t>(count) : 0), "some text");
  EXPECT_TRUE(!kHelperProcesses || lastBuffer.load() != data);
  EXPECT_TRUE(madeBy());
  EXPECT_EQ(syscalls.close(file), 0);
  EXPECT_EQ(fcntl(file, F_GETFD), -1);

  // A name the system would refuse reaches no call.
  const int before = calls;
  errno = 0;
  EXPECT_EQ(syscalls.mkdirat(AT_FDCWD, std::string(PATH_MAX, 'n').c_str(), 0755), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
  EXPECT_EQ(calls, before);
}

TEST_F(FileCallProxy, AStalledCallFailsWithTheStepThatStalledWhenTheBudgetRunsOut) {
  if (!kHelperProcesses) GTEST_SKIP() << "this build makes its calls in-process (for valgrind)";
  struct Case {
    const char* what;
    std::string path;
    const char* user;
    std::string failure;
  };
  const std::string made = dir_ + "/made";
  const Case cases[] = {
      {"a creation", dir_ + "/new/deeper", "",
       "can't create dir " + dir_ + "/new/deeper: mkdir " + dir_ + "/new: operation timed out"},
      {"the account file", made + "/a", "bob", "user bob not found. open /etc/passwd: operation timed out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedSyscalls restore;
    fakeNow = 1000 * kSecond;
    mkdirStalls = c.user[0] == '\0';
    stalledOpen = c.user[0] == '\0' ? "" : "/etc/passwd";
    const Result<void> outcome = EnsureDirWritable(c.path, c.user);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error()->text(), c.failure);
    EXPECT_EQ(elapsed(), kFileCallsTimeoutSeconds * kSecond);
    // Nothing more is asked of the file systems; a handle is still released.
    const int handle = open(dir_.c_str(), O_PATH | O_CLOEXEC);
    const int before = calls;
    errno = 0;
    EXPECT_EQ(syscalls.openat(AT_FDCWD, dir_.c_str(), O_PATH, 0), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_EQ(calls, before);
    EXPECT_EQ(syscalls.close(handle), 0);
    EXPECT_EQ(fcntl(handle, F_GETFD), -1);
    // The helper stalled in user space ends with its kill.
    for (int i = 0; i < 200 && fileCallLeftBehind(); ++i) usleep(10'000);
    EXPECT_FALSE(fileCallLeftBehind());
  }
  // What was made before the stall stays made.
  EXPECT_TRUE(std::filesystem::is_directory(made + "/a"));
}

TEST_F(FileCallProxy, WithoutAHelperTheCallsRunInTheProcess) {
  faults->clone = [](int (*)(void*), void*, int, void*, pid_t*, pid_t*) {
    errno = EAGAIN;
    return -1;
  };
  const Result<void> outcome = EnsureDirWritable(dir_ + "/a/b", "");
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(std::filesystem::is_directory(dir_ + "/a/b"));
  EXPECT_EQ(callerOfLastCall, rawPid());
}

}  // namespace
}  // namespace fshelper::sys
