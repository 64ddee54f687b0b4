// Bounded file work: the work runs once, in a helper with memory of its
// own; its error comes back reading as it was made; when a call stalls, the
// helper is given up at the limit, and the result names the step the work
// noted and the call it was in. Nothing is run again, and what the helper
// allocated never touched the tool's heap.
//
// The file calls are fakes: "stall" never comes back, "killed" ends the
// helper that makes it. The clock is a fake too (fake_clock.h). What the
// fakes count is in memory mapped shared, which the helper's copy reaches.
#include <fcntl.h>
#include <gtest/gtest.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif
#include <malloc.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "error_text.h"
#include "errors/path_op_error.h"
#include "errors/sys_error.h"
#include "fs/ensure.h"
#include "platform/files.h"
#include "platform/linux/helper_process.h"
#include "platform/linux/known_stalls.h"
#include "platform/linux/raw_syscall.h"
#include "platform/linux/run_deadline.h"
#include "scratch_dir.h"
#include "unit/linux/fake_clock.h"
#include "unit/linux/fake_kernel_files.h"
#include "unit/linux/fault_injection.h"
#include "unit/linux/shared_with_helpers.h"

namespace fshelper::sys {
namespace {

constexpr int kRootFd = 100;

std::atomic<int>& made =
    *new (mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0))
        std::atomic<int>(0);

int fakeOpenat(int, const char*, int, mode_t) { return kRootFd; }

int fakeMkdirat(int, const char* name, mode_t) {
  if (std::strcmp(name, "stall") == 0) fakeStall();
  if (std::strcmp(name, "killed") == 0) fakeKilledFromOutside();
  if (std::strcmp(name, "taken") == 0) {
    errno = EEXIST;
    return -1;
  }
  ++made;
  return 0;
}

// Makes each name in the root, noting each as a step (its index plus one);
// the first failure is the result, in the words of a real caller.
Result<void> makeAll(const std::vector<std::string>& names) {
  Result<FileHandle> root = openRoot();
  if (!root) return fail(PathOpError::make("open", "/", root.error()));
  for (std::size_t i = 0; i < names.size(); ++i) {
    noteWorkStep(static_cast<std::uint32_t>(i + 1));
    const Result<void> result = makeDirectory(*root, names[i], 0755);
    if (!result) return fail(PathOpError::make("mkdir", names[i], result.error()));
  }
  return {};
}

class BoundedFileWork : public ::testing::Test {
 protected:
  void SetUp() override {
    made = 0;
    useFakeClock(syscalls);
    faults->openat = fakeOpenat;
    faults->mkdirat = fakeMkdirat;
    faults->close = [](int) { return 0; };
  }

  // Runs makeAll bounded; a stall reads "stalled at NAME in CALL: CAUSE".
  Result<void> run(const std::vector<std::string>& names) {
    auto work = [&names] { return makeAll(names); };
    auto describe = [&names](const WorkStall& stall) -> ErrorRef {
      const std::string at = stall.step == 0 ? "the start" : names[stall.step - 1];
      return PathOpError::make("stalled at " + at + " in call", std::to_string(static_cast<int>(stall.call)),
                               stall.cause);
    };
    return boundedFileWork(std::chrono::seconds(5), work, describe);
  }

  ScopedSyscalls faults;
};

TEST_F(BoundedFileWork, FinishedWorkGivesItsAnswerWithEveryCallMadeOnce) {
  EXPECT_TRUE(run({"a", "b"}));
  EXPECT_EQ(made, 2);
  const Result<void> taken = run({"c", "taken", "d"});
  ASSERT_FALSE(taken);
  EXPECT_EQ(errorText(taken), "mkdir taken: file exists");
  EXPECT_EQ(made, 3);
  EXPECT_EQ(fakeElapsed(), 0);
}

TEST_F(BoundedFileWork, AStalledCallEndsTheWorkAtTheLimitNamingItsStep) {
  const Result<void> result = run({"a", "stall", "b"});
  ASSERT_FALSE(result);
  const auto makeDirectoryCall = std::to_string(static_cast<int>(FileCall::kMakeDirectory));
  EXPECT_EQ(errorText(result), "stalled at stall in call " + makeDirectoryCall + ": operation timed out");
  // The limit from the run's start, less the room for the result, and not
  // a moment more.
  EXPECT_EQ(fakeElapsed(), 5 * kSecond - kResultRoom);
  // "a" was made by the helper and not again; "b" comes after the stall.
  EXPECT_EQ(made, 1);
}

TEST_F(BoundedFileWork, AHelperKilledFromOutsideEndsTheWorkNamingItsStep) {
  struct Case {
    std::vector<std::string> names;
    int made;
  };
  const Case cases[] = {{{"killed"}, 0}, {{"a", "b", "killed", "c"}, 2}};
  const auto makeDirectoryCall = std::to_string(static_cast<int>(FileCall::kMakeDirectory));
  for (const Case& c : cases) {
    made = 0;
    const Result<void> result = run(c.names);
    ASSERT_FALSE(result);
    EXPECT_EQ(errorText(result),
              "stalled at killed in call " + makeDirectoryCall + ": interrupted system call");
    EXPECT_EQ(made, c.made);
    EXPECT_LT(fakeElapsed(), kSecond);
  }
  // What the tool does next is sound: its heap is its own.
  std::vector<std::unique_ptr<std::string>> strings;
  for (int i = 0; i < 10000; ++i) strings.push_back(std::make_unique<std::string>(100, 'x'));
  EXPECT_EQ(strings.back()->size(), 100u);
}

ErrorRef notADirectory() { return SysError::make(errc::kNotDirectory); }

TEST_F(BoundedFileWork, TheHelperAllocatesNothingFromTheToolsHeap) {
  // The work allocates megabytes, frees some, and hands back an error made
  // there; the tool's heap holds only that error after, and it reads as it
  // was made, level by level, as the failure dump shows it.
  const struct mallinfo2 before = mallinfo2();
  auto work = [] {
    std::vector<std::string> texts;
    for (int i = 0; i < 20000; ++i) texts.emplace_back(100 + i % 50, 'y');
    texts.erase(texts.begin(), texts.begin() + 10000);
    return Result<void>(fail(PathOpError::make("mkdir", std::string(3000, 'p'), notADirectory())));
  };
  auto describe = [](const WorkStall&) -> ErrorRef { return nullptr; };
  const Result<void> result = boundedFileWork(std::chrono::seconds(5), work, describe);
  const struct mallinfo2 after = mallinfo2();
  ASSERT_FALSE(result);
  EXPECT_EQ(errorText(result), "mkdir " + std::string(3000, 'p') + ": not a directory");
  EXPECT_LT(after.uordblks - before.uordblks, std::size_t{64} << 10);
  const ErrorRef sysError = notADirectory();
  const ErrorRef pathOp = PathOpError::make("mkdir", "p", sysError);
  const Error* cause = result.error()->cause();
  ASSERT_NE(cause, nullptr);
  EXPECT_EQ(result.error()->kind(), pathOp->kind());
  EXPECT_EQ(cause->kind(), sysError->kind());
  EXPECT_EQ(cause->text(), "not a directory");
  EXPECT_EQ(cause->cause(), nullptr);
  EXPECT_EQ(cause->where().line(), sysError->where().line());
  EXPECT_STREQ(cause->where().file_name(), sysError->where().file_name());
  EXPECT_STREQ(cause->where().function_name(), sysError->where().function_name());
}

TEST_F(BoundedFileWork, AHelperKilledWhileItAllocatesLeavesTheHeapWhole) {
  // The limit passes while the helper allocates without end: the kill may
  // land inside an allocation, and the tool allocates on as before.
  auto work = [] {
    fakeNeverEnds();
    std::vector<std::unique_ptr<std::string>> texts;
    for (;;) {
      texts.push_back(std::make_unique<std::string>(64, 'z'));
      if (texts.size() > 1000) texts.erase(texts.begin(), texts.begin() + 500);
    }
    return Result<void>();
  };
  auto describe = [](const WorkStall& stall) -> ErrorRef { return stall.cause; };
  // 20 ms of work after the room the run keeps for its result.
  const auto limit =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds(kResultRoom)) +
      std::chrono::milliseconds(20);
  for (int round = 0; round < 3; ++round) {
    // A run each.
    markRunStart();
    const Result<void> result = boundedFileWork(limit, work, describe);
    ASSERT_FALSE(result);
    EXPECT_EQ(errorText(result), "operation timed out");
    std::vector<std::unique_ptr<std::string>> strings;
    for (int i = 0; i < 10000; ++i) strings.push_back(std::make_unique<std::string>(200, 'x'));
  }
}

TEST_F(BoundedFileWork, AHelperOutOfMemoryEndsTheRunForLackOfMemory) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reports an allocation this large instead of failing it";
#endif
  if (const char* preload = std::getenv("LD_PRELOAD");
      preload != nullptr && std::strstr(preload, "vgpreload")) {
    GTEST_SKIP() << "valgrind's operator new aborts where an allocation fails, calling no new-handler";
  }
  // More than any system gives: the allocation fails in the helper.
  static std::size_t tooMuch = std::size_t{1} << 62;
  auto work = [] {
    // Called, not a new-expression: the compiler may not leave it out.
    ::operator delete(::operator new(tooMuch));
    return Result<void>();
  };
  auto describe = [](const WorkStall& stall) -> ErrorRef { return stall.cause; };
  const Result<void> result = boundedFileWork(std::chrono::seconds(5), work, describe);
  ASSERT_FALSE(result);
  EXPECT_EQ(errorText(result), "cannot allocate memory");
}

TEST_F(BoundedFileWork, AnOverflowInTheHelperIsReportedBySanitizers) {
#if !defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "only a build with AddressSanitizer reports it";
#endif
  // On the real clock, from now: the report takes what it takes.
  faults->clock_gettime = realSyscalls().clock_gettime;
  faults->futex = realSyscalls().futex;
  markRunStart();
  static volatile std::size_t past = 16;
  auto work = [] {
    std::unique_ptr<char[]> block(new char[16]);
    block[past] = 1;
    return Result<void>();
  };
  auto describe = [](const WorkStall& stall) -> ErrorRef { return stall.cause; };
  // A helper holds none of the caller's descriptors, standard error
  // included: the report goes to a file, named by the helper's process id.
  const test::ScratchDir scratch;
  ASSERT_FALSE(scratch.path().empty());
  const std::string prefix = scratch.path() + "/report";
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_set_report_path(prefix.c_str());
#endif
  const Result<void> result = boundedFileWork(std::chrono::seconds(60), work, describe);
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_set_report_path("stderr");
#endif
  ASSERT_FALSE(result);
  EXPECT_EQ(errorText(result), "interrupted system call");
  std::string report;
  for (const auto& entry : std::filesystem::directory_iterator(scratch.path())) {
    std::ifstream file(entry.path());
    report.append(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  EXPECT_NE(report.find("heap-buffer-overflow"), std::string::npos) << report;
}

TEST_F(BoundedFileWork, ALateStartLeavesTheWorkOnlyWhatIsLeftOfTheRun) {
  // The limit counts from the run's start: work begun 4 s into the run has
  // what is left of its 5 s.
  setFakeNow(kFakeClockStart + 4 * kSecond);
  const Result<void> result = run({"stall"});
  ASSERT_FALSE(result);
  EXPECT_EQ(fakeElapsed(), 5 * kSecond - kResultRoom);
}

TEST_F(BoundedFileWork, AHelperPastItsLimitIsKilled) {
  // Work that goes on making directories past the limit: once the run has
  // failed, the helper is gone and nothing more is made.
  auto work = [] {
    fakeNeverEnds();
    for (;;) {
      if (!makeAll({"again"})) break;
    }
    return Result<void>();
  };
  auto describe = [](const WorkStall& stall) -> ErrorRef { return stall.cause; };
  const Result<void> result = boundedFileWork(std::chrono::seconds(5), work, describe);
  ASSERT_FALSE(result);
  EXPECT_EQ(errorText(result), "operation timed out");
  fake_clock::World& w = fake_clock::world();
  const pid_t helper = w.slot(w.next.load() - 1).pid.load();
  // Killed, it ends within moments; seconds are ample on a busy machine.
  bool ended = false;
  for (int look = 0; look < 5000 && !ended; ++look) {
    ended = fake_clock::hasEnded(helper);
    if (!ended) usleep(1000);
  }
  EXPECT_TRUE(ended) << "the helper still runs its work";
  const int madeThen = made;
  usleep(20'000);
  EXPECT_EQ(made, madeThen);
  if (!ended) kill(helper, SIGKILL);
}

int refusal = 0;
int refusedGuardPage = 0;

TEST_F(BoundedFileWork, WithoutHelperTheWorkDoesNotRun) {
  // A process limit, a filter that refuses every clone, a refused guard
  // page: the work fails before its first step with the system's reason,
  // and makes nothing, here or anywhere.
  struct Case {
    int cloneError;
    int guardPageError;
    const char* cause;
  };
  const Case cases[] = {{EAGAIN, 0, "resource temporarily unavailable"},
                        {EPERM, 0, "operation not permitted"},
                        {0, EACCES, "permission denied"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cause);
    refusal = c.cloneError;
    refusedGuardPage = c.guardPageError;
    made = 0;
    faults->clone = [](int (*entry)(void*), void* stackTop, int flags, void* argument, pid_t* parentTid,
                       pid_t* childTid) {
      if (refusal != 0) {
        errno = refusal;
        return -1;
      }
      return fake_clock::countedClone(entry, stackTop, flags, argument, parentTid, childTid);
    };
    faults->mprotect = [](void* address, size_t length, int protection) {
      if (refusedGuardPage != 0) {
        errno = refusedGuardPage;
        return -1;
      }
      return realSyscalls().mprotect(address, length, protection);
    };
    const Result<void> result = run({"a"});
    ASSERT_FALSE(result);
    EXPECT_EQ(errorText(result), std::string("stalled at the start in call 0: ") + c.cause);
    const Result<void> ensured = EnsureDirWritable("/a/b", "");
    ASSERT_FALSE(ensured);
    EXPECT_EQ(errorText(ensured), std::string("can't create dir /a/b: mkdir /a/b: ") + c.cause);
    EXPECT_EQ(made, 0);
    EXPECT_EQ(fakeElapsed(), 0);
  }
}

TEST_F(BoundedFileWork, AClockThatCannotBeReadIsAnError) {
  faults->clock_gettime = [](clockid_t, struct timespec*) {
    errno = EINVAL;
    return -1;
  };
  // A run whose start the clock would not tell.
  markRunStart();
  const Result<void> result = run({"a"});
  ASSERT_FALSE(result);
  EXPECT_EQ(errorText(result), "invalid argument");
  EXPECT_EQ(made, 0);
}

// fs.ensureDirWritable stalled in each kind of step: the failure is that
// step's own, as if its call had failed with "operation timed out".
TEST_F(BoundedFileWork, EnsureNamesTheStepThatStalled) {
  static std::string stallAt;
  static int accountFileOpenings = 0;
  faults->openat = [](int, const char* name, int, mode_t) {
    if (stallAt == name) fakeStall();
    if (std::strcmp(name, "new") == 0) {
      errno = ENOENT;
      return -1;
    }
    return kRootFd;
  };
  // "group": every directory is one that group 5000 may write, so the walk
  // reads the group file for its users, and that read stalls.
  faults->fstatat = [](int, const char*, struct stat* status, int) {
    std::memset(status, 0, sizeof *status);
    status->st_mode = S_IFDIR | (stallAt == "group" ? 0775 : 0755);
    status->st_gid = 5000;
    return 0;
  };
  faults->fgetxattr = [](int, const char*, void*, size_t) -> ssize_t {
    errno = ENODATA;
    return -1;
  };
  faults->fchownat = [](int, const char*, uid_t, gid_t, int) {
    if (stallAt == "chown") fakeStall();
    return 0;
  };
  faults->open = [](const char* path, int, mode_t) {
    // The kernel's own files, where the tool looks for known stalls first,
    // are not there: it asks as usual.
    if (std::string_view(path).starts_with("/proc/") || std::string_view(path).starts_with("/sys/")) {
      errno = ENOENT;
      return -1;
    }
    if (stallAt == "open" || (stallAt == "second open" && ++accountFileOpenings == 2)) fakeStall();
    if (stallAt == "group" && std::strcmp(path, "/etc/group") == 0) fakeStall();
    return 50;
  };
  faults->read = [](int, void* buffer, size_t count) -> ssize_t {
    if (stallAt == "read") fakeStall();
    // One line, for the running user, then the end.
    static int reads = 0;
    const std::string text = "me:x:" + std::to_string(getuid()) + ":0::/home/me:/bin/sh\n";
    if (reads++ % 2 == 1 || count < text.size()) return 0;
    std::memcpy(buffer, text.data(), text.size());
    return static_cast<ssize_t>(text.size());
  };
  struct Case {
    std::string stallAt;
    std::string failure;
  };
  const Case cases[] = {
      {"b", "can't create dir /a/b/c: mkdir /a/b: operation timed out"},
      {"new", "can't create dir /a/b/new: mkdir /a/b/new: operation timed out"},
      {"open", "user bob not found. open /etc/passwd: operation timed out"},
      {"second open", "user bob not found. open /etc/passwd: operation timed out"},
      {"read", "user bob not found. read /etc/passwd: operation timed out"},
      {"chown", "chown /a/b/c: operation timed out"},
      // The walk's own reading of the group file is a call of its step,
      // not the account lookup, which a run without a user makes not at all.
      {"group", "can't create dir /a/b/c: mkdir /a: operation timed out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stallAt);
    stallAt = c.stallAt == "new" ? "" : c.stallAt;
    accountFileOpenings = 0;
    setFakeNow(kFakeClockStart);
    const std::string path = c.stallAt == "new" ? "/a/b/new" : "/a/b/c";
    if (c.stallAt == "new") {
      faults->mkdirat = [](int, const char*, mode_t) -> int { fakeStall(); };
    } else {
      faults->mkdirat = fakeMkdirat;
    }
    const std::string user = c.stallAt == "chown" ? "me" : c.stallAt == "group" ? "" : "bob";
    const Result<void> result = EnsureDirWritable(path, user);
    ASSERT_FALSE(result);
    EXPECT_EQ(errorText(result), c.failure);
  }
}

// The places of a walk to /mnt/dead/x, each step noted by its index plus
// one as makeAll does, on a kernel whose mount table has a FUSE mount at
// /mnt/dead (connection 61).
const WorkPlace kPlaces[] = {{.path = "/mnt", .step = 1, .call = FileCall::kOpenChild},
                             {.path = "/mnt/dead", .step = 2, .call = FileCall::kOpenChild},
                             {.path = "/mnt/dead/x", .step = 3, .call = FileCall::kOpenChild}};

FakeKernelFiles withDeadMount() {
  FakeKernelFiles kernel;
  kernel.files["/proc/self/mountinfo"] =
      "1 0 259:2 / / rw - ext4 /dev/root rw\n2 1 0:61 / /mnt/dead rw - fuse.sshfs host: rw\n";
  return kernel;
}

// Work whose place is on a connection that an earlier run left a helper
// stuck on is not run at all: it fails at once, as the first such place
// would have failed, and leaves nothing more behind.
TEST_F(BoundedFileWork, AKnownStallFailsAtOnceAtItsFirstPlace) {
  FakeKernelFiles kernel = withDeadMount();
  kernel.addProcess(4242, FakeProcess(helperName(WaitTarget::connection(61)).text));
  const FakeKernelFiles::Installed installed(kernel);
  const std::vector<std::string> names = {"mnt", "dead", "x"};
  auto work = [&names] { return makeAll(names); };
  auto describe = [&names](const WorkStall& stall) -> ErrorRef {
    return PathOpError::make(
        "mkdir", names[stall.step - 1] + " in call " + std::to_string(static_cast<int>(stall.call)),
        stall.cause);
  };
  const Result<void> result = boundedFileWork(std::chrono::seconds(5), work, describe, kPlaces);
  ASSERT_FALSE(result);
  EXPECT_EQ(errorText(result), "mkdir dead in call " +
                                   std::to_string(static_cast<int>(FileCall::kOpenChild)) +
                                   ": operation timed out");
  EXPECT_EQ(made, 0);
  EXPECT_EQ(fakeElapsed(), 0);
}

// The helper names itself after what each place waits on before it goes
// there: first the path outside any FUSE mount, then the connection.
TEST_F(BoundedFileWork, TheHelperIsNamedAfterEachPlaceBeforeItGoesThere) {
  struct Names {
    std::atomic<int> count{0};
    char taken[8][16];
  };
  static Names& names = sharedWithHelpers<Names>();
  faults->prctl = [](int option, unsigned long argument) -> long {
    if (option != PR_SET_NAME) return realSyscalls().prctl(option, argument);
    const int at = names.count++;
    if (at < 8) std::memcpy(names.taken[at], reinterpret_cast<const char*>(argument), 16);
    return 0;
  };
  FakeKernelFiles kernel = withDeadMount();
  const FakeKernelFiles::Installed installed(kernel);
  auto work = [] { return makeAll({"mnt", "dead", "x"}); };
  auto describe = [](const WorkStall& stall) -> ErrorRef { return stall.cause; };
  ASSERT_TRUE(boundedFileWork(std::chrono::seconds(5), work, describe, kPlaces));
  EXPECT_EQ(made, 3);
  ASSERT_EQ(names.count, 2);
  EXPECT_STREQ(names.taken[0], helperName(WaitTarget::path("/mnt")).text);
  EXPECT_STREQ(names.taken[1], "fshelper@3d");
}

}  // namespace
}  // namespace fshelper::sys
