// How the process and statistics wrappers meet failing system calls.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "error_text.h"
#include "fs/usage.h"
#include "platform/process.h"
#include "unit/linux/fault_injection.h"
#include "unit/linux/shared_with_helpers.h"

namespace fshelper::sys {
namespace {

// State of the fakes below; the table holds plain function pointers.
std::string written;
// Counted where a size request's helper, of either kind, counts too.
int& calls = sharedWithHelpers<int>(0);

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
  EXPECT_TRUE(writeAll(kStandardOutput, "{\"freeSize\":1,\"fullSize\":2}"));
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
  EXPECT_TRUE(writeAll(kStandardOutput, "{\"freeSize\":1,\"fullSize\":2}"));
  EXPECT_EQ(written, "{\"freeSize\":1,\"fullSize\":2}");
  // Seven writes of four bytes, six waits for room, one interrupted.
  EXPECT_EQ(polls, 7);
}

TEST(WriteAll, ReportsAFailedWaitForRoom) {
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
  const Result<void> outcome = writeAll(kStandardOutput, "lost");
  ASSERT_FALSE(outcome);
  EXPECT_EQ(errorText(outcome), "cannot allocate memory");
  EXPECT_EQ(calls, 1);
}

// The error of the failing write; the bytes before it stay written.
int failure = 0;

TEST(WriteAll, ReportsOtherErrorsAfterWhatWasWritten) {
  struct Case {
    int error;
    std::string_view text;
  };
  const Case cases[] = {
      {ENOSPC, "no space left on device"}, {EBADF, "bad file descriptor"}, {EIO, "input/output error"},
      {EDQUOT, "disc quota exceeded"},     {0, "input/output error"},  // a write that takes nothing and says
                                                                       // nothing
  };
  for (const Case& c : cases) {
    ScopedSyscalls faults;
    written.clear();
    calls = 0;
    failure = c.error;
    // Takes four bytes, then fails.
    faults->write = [](int, const void* bytes, size_t count) -> ssize_t {
      if (calls++ == 0) {
        written.append(static_cast<const char*>(bytes), count < 4 ? count : 4);
        return count < 4 ? static_cast<ssize_t>(count) : 4;
      }
      errno = failure;
      return failure == 0 ? 0 : -1;
    };
    const Result<void> outcome = writeAll(kStandardOutput, "[{\"device\":\"x\"}]");
    ASSERT_FALSE(outcome) << c.text;
    EXPECT_EQ(errorText(outcome), c.text);
    EXPECT_EQ(written, "[{\"d") << c.text;
    EXPECT_EQ(calls, 2) << c.text;
    // Text for a person meets the same failure and drops it.
    calls = 0;
    writeMessage("panic: lost\n");
    EXPECT_EQ(calls, 2) << c.text;
  }
}

// What the wrappers asked of the signal calls, in order.
std::string signalCalls;
bool signalCallsFail = false;

void fakeSignalCalls(ScopedSyscalls& faults) {
  signalCalls.clear();
  faults->sigaction = [](int signal, const struct sigaction* action, struct sigaction*) {
    if (signal == SIGPIPE && action->sa_handler == SIG_DFL) signalCalls += "default ";
    errno = EPERM;
    return signalCallsFail ? -1 : 0;
  };
  faults->sigprocmask = [](int how, const sigset_t* set, sigset_t*) {
    if (how == SIG_UNBLOCK && sigismember(set, SIGPIPE) == 1) signalCalls += "unblock ";
    errno = EPERM;
    return signalCallsFail ? -1 : 0;
  };
  faults->raise = [](int signal) {
    if (signal == SIGPIPE) signalCalls += "raise ";
    return 0;
  };
}

// A write that meets EPIPE did not end the process, so the start-up set-up
// must have failed: the write sets it up again and sends the signal itself.
// Here the fakes let the process live on, and the broken pipe is reported.
TEST(WriteAll, BrokenPipeSendsTheSignalItselfWhenItWasNotDelivered) {
  ScopedSyscalls faults;
  fakeSignalCalls(faults);
  signalCallsFail = true;
  prepareProcess();
  EXPECT_EQ(signalCalls, "default unblock ");
  faults->write = [](int, const void*, size_t) -> ssize_t {
    errno = EPIPE;
    return -1;
  };
  signalCalls.clear();
  const Result<void> outcome = writeAll(kStandardOutput, "{}");
  EXPECT_EQ(signalCalls, "default unblock raise ");
  ASSERT_FALSE(outcome);
  EXPECT_EQ(errorText(outcome), "broken pipe");
  signalCalls.clear();
  writeMessage("usage");
  EXPECT_EQ(signalCalls, "default unblock raise ");
}

// The same for real: SIGPIPE ignored or blocked by the parent, and the
// start-up set-up refused, as a seccomp filter might. (A signal that is
// blocked stays pending, ignored or not; one that is only ignored is gone,
// and the write must send it again.)
TEST(WriteAllDeathTest, BrokenPipeEndsTheProcessWhenTheSetUpFailed) {
  struct Case {
    int fd;
    bool ignored;
    bool blocked;
  };
  for (const Case c : {Case{kStandardOutput, true, false}, Case{kStandardOutput, false, true},
                       Case{kStandardOutput, true, true}, Case{kStandardError, true, false}}) {
    EXPECT_EXIT(
        {
          if (c.ignored) signal(SIGPIPE, SIG_IGN);
          sigset_t pipeOnly;
          sigemptyset(&pipeOnly);
          sigaddset(&pipeOnly, SIGPIPE);
          if (c.blocked) sigprocmask(SIG_BLOCK, &pipeOnly, nullptr);
          {
            ScopedSyscalls faults;
            fakeSignalCalls(faults);
            signalCallsFail = true;
            prepareProcess();
          }
          int ends[2];
          if (pipe(ends) != 0 || close(ends[0]) != 0 || dup2(ends[1], c.fd) != c.fd) _exit(3);
          if (c.fd == kStandardOutput) {
            const Result<void> outcome = writeAll(c.fd, "{}");
            _exit(outcome ? 4 : 5);
          }
          writeMessage("usage");
          _exit(6);
        },
        ::testing::KilledBySignal(SIGPIPE), "")
        << "fd " << c.fd << (c.ignored ? ", ignored" : "") << (c.blocked ? ", blocked" : "");
  }
}

TEST(FileSystemStats, InterruptionIsReportedNotRepeated) {
  ScopedSyscalls faults;
  calls = 0;
  faults->statfs = [](const char*, struct statfs*) -> long {
    ++calls;
    return -long{EINTR};
  };
  const Result<UsageInfo> sizes = getFsSizes("/");
  ASSERT_FALSE(sizes);
  EXPECT_EQ(errorText(sizes), "interrupted system call");
  EXPECT_EQ(calls, 1);
}

TEST(FileSystemStats, PathWithNulNeverReachesTheSystem) {
  ScopedSyscalls faults;
  calls = 0;
  faults->statfs = [](const char*, struct statfs*) -> long {
    ++calls;
    return 0;
  };
  const Result<UsageInfo> sizes = getFsSizes(std::string_view("/tmp\0/x", 7));
  ASSERT_FALSE(sizes);
  EXPECT_EQ(errorText(sizes), "invalid argument");
  EXPECT_EQ(calls, 0);
}

TEST(FileSystemStats, SizesAreBlockCountsTimesFragmentSize) {
  ScopedSyscalls faults;
  faults->statfs = [](const char*, struct statfs* stats) -> long {
    stats->f_bsize = 1 << 20;  // not the unit of the counts on Linux
    stats->f_frsize = 4096;
    stats->f_blocks = 120699413;
    stats->f_bavail = 51840670;
    stats->f_bfree = 60000000;  // includes the blocks kept for root
    return 0;
  };
  const Result<UsageInfo> sizes = getFsSizes("/");
  ASSERT_TRUE(sizes);
  EXPECT_EQ(sizes->FreeSize, 212339384320u);
  EXPECT_EQ(sizes->FullSize, 494384795648u);
}

}  // namespace
}  // namespace fshelper::sys
