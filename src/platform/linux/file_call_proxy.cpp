#include "platform/linux/file_call_proxy.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/files.h"
#include "platform/linux/syscalls.h"

namespace fshelper::sys {

namespace {

enum class Operation : int { kOpen, kRead, kClose, kOpenAt, kMkdirAt, kFstatAt, kReadlinkAt, kFchownAt };

// A name as long as the system takes one, with its NUL.
constexpr std::size_t kNameBytes = PATH_MAX;
// The most one read or one link's text brings back per call; a read asked
// for more returns less, as reads may.
constexpr std::size_t kDataBytes = std::size_t{16} * 1024;
// How long the tool looks for an answer before it sleeps, and the helper
// for the next call: the quick calls answer within microseconds, and a
// look costs less than a sleep and a wake. (Yielding the processor while
// looking costs more on a busy machine: it goes to whoever else runs.)
constexpr Nanoseconds kToolSpin = 20'000;
constexpr Nanoseconds kHelperSpin = 20'000;
// The looks are bounded by rounds as well, in case the clock stands still.
constexpr int kSpinRounds = 8192;
constexpr int kRoundsPerClockLook = 16;
constexpr int kDescriptorsWithoutCloseRange = 1024;

// The tool and one helper, in the helper's permanent memory. The helper
// answers call number `posted` by setting `answered` to it; each side
// sleeps on its futex word only after saying so, and the other wakes it
// only then.
struct Channel {
  alignas(64) int posted;
  int helperAsleep;
  alignas(64) int answered;
  int toolAsleep;

  Operation operation;
  int fd;
  int flags;
  mode_t mode;
  uid_t owner;
  gid_t group;
  std::size_t count;

  long result;
  int error;

  pid_t parent;
  const Syscalls* calls;
  struct stat status;
  char name[kNameBytes];
  char data[kDataBytes];
};

int load(int& word) { return std::atomic_ref<int>(word).load(std::memory_order_seq_cst); }
void store(int& word, int value) { std::atomic_ref<int>(word).store(value, std::memory_order_seq_cst); }

// Spins until word differs from value or the spin is over; true when it
// differs.
bool spinWhile(int& word, int value, Nanoseconds spin) {
  const Nanoseconds until = monotonicNow() + spin;
  for (int round = 1; round <= kSpinRounds; ++round) {
    if (load(word) != value) return true;
    if (round % kRoundsPerClockLook == 0 && monotonicNow() >= until) break;
    __builtin_ia32_pause();
  }
  return load(word) != value;
}

void perform(Channel& call) {
  const Syscalls& calls = *call.calls;
  long result = -1;
  switch (call.operation) {
    case Operation::kOpen:
      result = calls.open(call.name, call.flags, call.mode);
      break;
    case Operation::kRead:
      result = calls.read(call.fd, call.data, call.count);
      break;
    case Operation::kClose:
      result = calls.close(call.fd);
      break;
    case Operation::kOpenAt:
      result = calls.openat(call.fd, call.name, call.flags, call.mode);
      break;
    case Operation::kMkdirAt:
      result = calls.mkdirat(call.fd, call.name, call.mode);
      break;
    case Operation::kFstatAt:
      result = calls.fstatat(call.fd, call.name, &call.status, call.flags);
      break;
    case Operation::kReadlinkAt:
      result = calls.readlinkat(call.fd, call.name, call.data, call.count);
      break;
    case Operation::kFchownAt:
      result = calls.fchownat(call.fd, call.name, call.owner, call.group, call.flags);
      break;
  }
  // errno is the tool's too: read at once.
  call.error = result < 0 ? errno : 0;
  call.result = result;
}

// The helper's entry: one call at a time, for as long as the tool lives.
int serveCalls(void* argument) {
  Channel& call = *static_cast<Channel*>(argument);
  const Syscalls& calls = *call.calls;
  calls.prctl(PR_SET_PDEATHSIG, SIGKILL);
  // A parent that ended before the signal was armed sends none.
  if (calls.getppid() != call.parent) return 0;
  for (int served = 0;; ++served) {
    if (!spinWhile(call.posted, served, kHelperSpin)) {
      for (;;) {
        store(call.helperAsleep, 1);
        if (load(call.posted) != served) break;
        calls.futex(&call.posted, FUTEX_WAIT | FUTEX_PRIVATE_FLAG, served, nullptr, 0);
      }
      store(call.helperAsleep, 0);
    }
    perform(call);
    store(call.answered, served + 1);
    if (load(call.toolAsleep) != 0)
      calls.futex(&call.answered, FUTEX_WAKE | FUTEX_PRIVATE_FLAG, 1, nullptr, 0);
  }
}

// Files opened for reading through the proxy and not closed: closing one
// asks its file system (FUSE sends a flush), so it goes through the helper,
// and an ending after a stall leaves it open.
constexpr std::size_t kMostFiles = 16;

struct Proxy {
  // The table the calls are made with: what the table held before, in
  // permanent memory, since helpers read it.
  Syscalls* calls = nullptr;
  Helper* helper = nullptr;
  Channel* channel = nullptr;
  // The helper last left behind in a call.
  Helper* leftBehind = nullptr;
  Nanoseconds deadline = kNever;
  // The budget has run out.
  bool spent = false;
  // No helper could be made: the calls are made in the tool.
  bool inProcess = false;
  bool endRegistered = false;
  std::array<int, kMostFiles> files{};
  std::size_t fileCount = 0;
};

Proxy proxy;

void keepFile(int fd) {
  if (proxy.fileCount < kMostFiles) proxy.files[proxy.fileCount++] = fd;
}

bool isFile(int fd) {
  return std::find(proxy.files.begin(), proxy.files.begin() + proxy.fileCount, fd) !=
         proxy.files.begin() + proxy.fileCount;
}

void forgetFile(int fd) {
  auto* end = proxy.files.begin() + proxy.fileCount;
  if (auto* at = std::find(proxy.files.begin(), end, fd); at != end) {
    *at = *(end - 1);
    --proxy.fileCount;
  }
}

template <class Result>
Result timedOut() {
  errno = ETIMEDOUT;
  return -1;
}

// The channel of the helper at work, started when there is none; null
// when the call is to be made in the tool itself.
Channel* channel() {
  if (proxy.channel != nullptr || proxy.inProcess) return proxy.channel;
  auto* call = static_cast<Channel*>(permanentMemory(sizeof(Channel)));
  Helper* helper = nullptr;
  if (call != nullptr) {
    call = new (call) Channel{};
    call->parent = syscalls.getpid();
    call->calls = proxy.calls;
    helper = Helper::start(serveCalls, call, CLONE_FILES);
  }
  if (helper == nullptr) {
    proxy.inProcess = true;
    return nullptr;
  }
  proxy.helper = helper;
  proxy.channel = call;
  return call;
}

// Hands the call set up in the channel to the helper and waits for the
// answer until the budget runs out; false when it has, and then the helper
// is left behind.
bool ask(Channel& call, Operation operation) {
  call.operation = operation;
  const int number = load(call.answered) + 1;
  store(call.posted, number);
  if (load(call.helperAsleep) != 0) {
    proxy.calls->futex(&call.posted, FUTEX_WAKE | FUTEX_PRIVATE_FLAG, 1, nullptr, 0);
  }
  if (spinWhile(call.answered, number - 1, kToolSpin)) return true;
  for (;;) {
    store(call.toolAsleep, 1);
    if (load(call.answered) == number) break;
    if (monotonicNow() >= proxy.deadline) {
      store(call.toolAsleep, 0);
      proxy.helper->abandon();
      proxy.leftBehind = proxy.helper;
      proxy.helper = nullptr;
      proxy.channel = nullptr;
      proxy.spent = true;
      // An answer that came in the meantime is as good as any.
      return load(call.answered) == number;
    }
    const struct timespec at { .tv_sec = proxy.deadline / kSecond, .tv_nsec = proxy.deadline % kSecond };
    proxy.calls->futex(&call.answered, FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG, number - 1,
                       proxy.deadline == kNever ? nullptr : &at, FUTEX_BITSET_MATCH_ANY);
  }
  store(call.toolAsleep, 0);
  return true;
}

// The answer of the call, in the C library's convention.
long answer(const Channel& call) {
  if (call.result < 0) errno = call.error;
  return call.result;
}

// Copies a name into the channel; false, with errno set, when the system
// would refuse it as too long.
bool takeName(Channel& call, const char* name) {
  const std::size_t length = ::strnlen(name, kNameBytes);
  if (length == kNameBytes) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::memcpy(call.name, name, length + 1);
  return true;
}

int proxiedOpen(const char* path, int flags, mode_t mode) {
  if (proxy.spent) return timedOut<int>();
  Channel* call = channel();
  if (call == nullptr) return proxy.calls->open(path, flags, mode);
  if (!takeName(*call, path)) return -1;
  call->flags = flags;
  call->mode = mode;
  if (!ask(*call, Operation::kOpen)) return timedOut<int>();
  const auto fd = static_cast<int>(answer(*call));
  if (fd >= 0 && (flags & O_PATH) == 0) keepFile(fd);
  return fd;
}

int proxiedOpenAt(int dirFd, const char* name, int flags, mode_t mode) {
  if (proxy.spent) return timedOut<int>();
  Channel* call = channel();
  if (call == nullptr) return proxy.calls->openat(dirFd, name, flags, mode);
  if (!takeName(*call, name)) return -1;
  call->fd = dirFd;
  call->flags = flags;
  call->mode = mode;
  if (!ask(*call, Operation::kOpenAt)) return timedOut<int>();
  const auto fd = static_cast<int>(answer(*call));
  if (fd >= 0 && (flags & O_PATH) == 0) keepFile(fd);
  return fd;
}

ssize_t proxiedRead(int fd, void* buffer, size_t count) {
  if (proxy.spent) return timedOut<ssize_t>();
  Channel* call = channel();
  if (call == nullptr) return proxy.calls->read(fd, buffer, count);
  call->fd = fd;
  call->count = std::min(count, kDataBytes);
  if (!ask(*call, Operation::kRead)) return timedOut<ssize_t>();
  const long length = answer(*call);
  if (length > 0) std::memcpy(buffer, call->data, static_cast<std::size_t>(length));
  return length;
}

int proxiedClose(int fd) {
  // A handle (O_PATH) asks nothing of its file system when it goes: it is
  // released here, also once the budget has run out.
  if (!isFile(fd)) return proxy.calls->close(fd);
  if (proxy.spent) return timedOut<int>();
  Channel* call = channel();
  if (call == nullptr) {
    forgetFile(fd);
    return proxy.calls->close(fd);
  }
  call->fd = fd;
  if (!ask(*call, Operation::kClose)) return timedOut<int>();
  // Gone even when the close reports a failure.
  forgetFile(fd);
  return static_cast<int>(answer(*call));
}

int proxiedMkdirAt(int dirFd, const char* name, mode_t mode) {
  if (proxy.spent) return timedOut<int>();
  Channel* call = channel();
  if (call == nullptr) return proxy.calls->mkdirat(dirFd, name, mode);
  if (!takeName(*call, name)) return -1;
  call->fd = dirFd;
  call->mode = mode;
  if (!ask(*call, Operation::kMkdirAt)) return timedOut<int>();
  return static_cast<int>(answer(*call));
}

int proxiedFstatAt(int fd, const char* name, struct stat* status, int flags) {
  if (proxy.spent) return timedOut<int>();
  Channel* call = channel();
  if (call == nullptr) return proxy.calls->fstatat(fd, name, status, flags);
  if (!takeName(*call, name)) return -1;
  call->fd = fd;
  call->flags = flags;
  if (!ask(*call, Operation::kFstatAt)) return timedOut<int>();
  const auto rc = static_cast<int>(answer(*call));
  if (rc == 0) *status = call->status;
  return rc;
}

ssize_t proxiedReadlinkAt(int fd, const char* name, char* buffer, size_t size) {
  if (proxy.spent) return timedOut<ssize_t>();
  Channel* call = channel();
  if (call == nullptr) return proxy.calls->readlinkat(fd, name, buffer, size);
  if (!takeName(*call, name)) return -1;
  call->fd = fd;
  call->count = std::min(size, kDataBytes);
  if (!ask(*call, Operation::kReadlinkAt)) return timedOut<ssize_t>();
  const long length = answer(*call);
  if (length > 0) std::memcpy(buffer, call->data, static_cast<std::size_t>(length));
  return length;
}

int proxiedFchownAt(int dirFd, const char* path, uid_t owner, gid_t group, int flags) {
  if (proxy.spent) return timedOut<int>();
  Channel* call = channel();
  if (call == nullptr) return proxy.calls->fchownat(dirFd, path, owner, group, flags);
  if (!takeName(*call, path)) return -1;
  call->fd = dirFd;
  call->owner = owner;
  call->group = group;
  call->flags = flags;
  if (!ask(*call, Operation::kFchownAt)) return timedOut<int>();
  return static_cast<int>(answer(*call));
}

void closeRange(unsigned first, unsigned last) {
  if (first > last) return;
  if (syscalls.closeRange(first, last, 0) == 0) return;
  // A kernel before 5.9: one by one, as far as the usual limit.
  for (unsigned fd = first; fd <= last && fd < kDescriptorsWithoutCloseRange; ++fd) {
    proxy.calls->close(static_cast<int>(fd));
  }
}

}  // namespace

void proxyFileCalls(Nanoseconds budget) {
  if (syscalls.openat == proxiedOpenAt) return;
  auto* calls = static_cast<Syscalls*>(permanentMemory(sizeof(Syscalls)));
  // Without memory for the table, the calls stay as they are.
  if (calls == nullptr) return;
  *calls = syscalls;
  // A helper of an earlier table is ended; one left behind stays so.
  if (proxy.helper != nullptr) proxy.helper->abandon();
  proxy.calls = calls;
  proxy.helper = nullptr;
  proxy.channel = nullptr;
  proxy.deadline = budget == kNever ? kNever : monotonicNow() + budget;
  proxy.spent = false;
  proxy.inProcess = false;
  proxy.fileCount = 0;
  syscalls.open = proxiedOpen;
  syscalls.read = proxiedRead;
  syscalls.close = proxiedClose;
  syscalls.openat = proxiedOpenAt;
  syscalls.mkdirat = proxiedMkdirAt;
  syscalls.fstatat = proxiedFstatAt;
  syscalls.readlinkat = proxiedReadlinkAt;
  syscalls.fchownat = proxiedFchownAt;
  if (!proxy.endRegistered) proxy.endRegistered = std::atexit(endFileCallProxy) == 0;
}

void endFileCallProxy() {
  if (proxy.helper != nullptr) {
    // Waiting for the next call; it holds the descriptor table too.
    proxy.helper->abandon();
    proxy.helper = nullptr;
    proxy.channel = nullptr;
  }
  if (!fileCallLeftBehind()) return;
  std::array<int, kMostFiles> kept = proxy.files;
  std::sort(kept.begin(), kept.begin() + proxy.fileCount);
  unsigned first = 0;
  for (std::size_t i = 0; i < proxy.fileCount; ++i) {
    const auto fd = static_cast<unsigned>(kept[i]);
    if (fd > first) closeRange(first, fd - 1);
    first = fd + 1;
  }
  closeRange(first, UINT_MAX);
}

bool fileCallLeftBehind() { return proxy.leftBehind != nullptr && !proxy.leftBehind->ended(); }

void boundFileCalls() { proxyFileCalls(kFileCallsTimeoutSeconds * kSecond); }

}  // namespace fshelper::sys
