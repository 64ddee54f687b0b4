#include "platform/linux/helper_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <new>
#include <optional>
#include <utility>

#include "platform/linux/errno_translation.h"
#include "platform/linux/raw_syscall.h"
#include "platform/linux/syscalls.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#define FSHELPER_LEAK_CHECKED 1
#endif

namespace fshelper::sys {

namespace {

// How long the tool waits at its end for a helper that finished its work.
constexpr Nanoseconds kEndingHelperWait = 100 * kMillisecond;

// A helper with memory of its own that is killed from outside clears no
// word: the tool asks the kernel after each look of this length.
constexpr Nanoseconds kOwnMemoryLook = 100 * kMillisecond;

// How long a wait sleeps when the system refuses the futex.
constexpr Nanoseconds kRefusedFutexPause = 1 * kMillisecond;

// Permanent memory is handed out from chunks of at least this much: room
// for a helper's stack and the records of a run.
constexpr std::size_t kChunkBytes = std::size_t{256} * 1024;
constexpr std::size_t kAlignment = 64;

// The rest of the current chunk: chunkRoom bytes below chunkRest.
char* chunkRest = nullptr;
std::size_t chunkRoom = 0;

// The newest helper of the run; the others follow from it.
Helper* newestHelper = nullptr;

// Whether a helper may share the tool's memory. Asked of the system for
// each helper: a refusal costs one call.
#ifdef FSHELPER_FORKED_HELPERS_ONLY
// A build for valgrind, which aborts on a process sharing its parent's
// memory without being a thread of it.
constexpr bool kSharingAllowed = false;
#else
constexpr bool kSharingAllowed = true;
#endif

HelperRefusal refusal = HelperRefusal::kNone;
int refusalErrno = 0;

// Notes why a start gives null; the error number is taken from errno,
// which the call that failed has just set.
Helper* refuse(HelperRefusal why) {
  refusal = why;
  refusalErrno = errno;
  return nullptr;
}

// The block of the last helper sharing the tool's memory that the system
// refused, its size, and whether its guard page is in place; null when
// none waits. A start that is refused again and again, as at a process
// limit, takes no more memory.
char* refusedBlock = nullptr;
std::size_t refusedBlockBytes = 0;
bool refusedBlockGuarded = false;

// The process that started the last helper; 0 before. The tool itself
// never forks, so any other process that runs this code is a helper.
pid_t toolProcess = 0;

// Asked of the kernel each time: the C library may keep the id it saw
// first, which a helper shares.
pid_t currentProcess() { return static_cast<pid_t>(rawSyscall(SYS_getpid, 0, 0, 0, 0, 0, 0)); }

std::size_t roundUp(std::size_t bytes, std::size_t unit) { return (bytes + unit - 1) / unit * unit; }

void* mapZeroed(std::size_t bytes, int sharing) {
  void* memory =
      syscalls.mmap(nullptr, bytes, PROT_READ | PROT_WRITE, sharing | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return memory == MAP_FAILED ? nullptr : memory;
}

// What a helper given up on still holds is referred to from memory the leak
// checker would not otherwise look at.
void showToLeakChecker([[maybe_unused]] void* memory, [[maybe_unused]] std::size_t bytes) {
#ifdef FSHELPER_LEAK_CHECKED
  __lsan_register_root_region(memory, bytes);
#endif
}

struct timespec timespecOf(Nanoseconds at) {
  return {.tv_sec = at / kSecond, .tv_nsec = at % kSecond};
}

long futex(const std::atomic<std::uint32_t>& word, int operation, std::uint32_t value,
           const struct timespec* timeout) {
  // Not a private futex: the kernel's wake at a helper's end is a shared one.
  return syscalls.futex(const_cast<int*>(reinterpret_cast<const int*>(&word)), operation,
                        static_cast<int>(value), timeout, FUTEX_BITSET_MATCH_ANY);
}

// Sleeps while word holds value until deadline at most; where the futex is
// refused, a moment instead. Raw.
void sleepWhile(const std::atomic<std::uint32_t>& word, std::uint32_t value, Nanoseconds deadline) {
  // An absolute deadline: the kernel itself says when it has passed.
  const struct timespec at = timespecOf(deadline);
  const long waited = futex(word, FUTEX_WAIT_BITSET, value, deadline == kNever ? nullptr : &at);
  if (waited == 0 || waited == -ETIMEDOUT || waited == -EAGAIN || waited == -EINTR) return;
  // Refused (a seccomp filter, a kernel without it): a caller that looks
  // again would spin.
  Nanoseconds pause = kRefusedFutexPause;
  if (deadline != kNever) {
    const Result<Nanoseconds> now = monotonicNow();
    if (!now || *now >= deadline) return;
    pause = std::min(pause, deadline - *now);
  }
  const struct timespec duration = timespecOf(pause);
  syscalls.nanosleep(&duration);
}

// Closes every descriptor from first on, without close_range: those the
// process's list of open descriptors names, or else each up to the limit.
void closeEachFrom(unsigned first) {
  const long directory = rawSyscall(SYS_openat, AT_FDCWD, reinterpret_cast<long>("/proc/self/fd"),
                                    O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0, 0, 0);
  if (directory >= 0) {
    alignas(8) char entries[4096];
    // Again from the start until a pass closes nothing more (a descriptor
    // that cannot be closed, such as one valgrind keeps for itself, stays
    // listed).
    for (bool closedSome = true; closedSome;) {
      closedSome = false;
      rawSyscall(SYS_lseek, directory, 0, SEEK_SET, 0, 0, 0);
      for (long length; (length = rawSyscall(SYS_getdents64, directory, reinterpret_cast<long>(entries),
                                             sizeof entries, 0, 0, 0)) > 0;) {
        for (long at = 0; at < length;) {
          const auto* entry = reinterpret_cast<const struct dirent64*>(entries + at);
          at += entry->d_reclen;
          long fd = 0;
          const char* digit = entry->d_name;
          if (*digit < '0' || *digit > '9') continue;
          for (; *digit >= '0' && *digit <= '9'; ++digit) fd = fd * 10 + (*digit - '0');
          if (fd == directory || fd < static_cast<long>(first)) continue;
          if (rawSyscall(SYS_close, fd, 0, 0, 0, 0, 0) == 0) closedSome = true;
        }
      }
    }
    rawSyscall(SYS_close, directory, 0, 0, 0, 0, 0);
    return;
  }
  // No /proc: every number below the limit of descriptors.
  struct rlimit limit {};
  long last = 1L << 20;
  if (rawSyscall(SYS_prlimit64, 0, RLIMIT_NOFILE, 0, reinterpret_cast<long>(&limit), 0, 0) == 0 &&
      limit.rlim_cur != RLIM_INFINITY) {
    last = std::min<long>(last, static_cast<long>(limit.rlim_cur));
  }
  for (long fd = first; fd < last; ++fd) rawSyscall(SYS_close, fd, 0, 0, 0, 0, 0);
}

void closeFrom(unsigned first) {
  // Before 5.9, and in older container filters, close_range is refused.
  if (syscalls.closeRange(first, UINT_MAX, 0) != 0) closeEachFrom(first);
}

}  // namespace

Result<Nanoseconds> monotonicNow() {
  struct timespec now {};
  if (syscalls.clock_gettime(CLOCK_MONOTONIC, &now) != 0) return fail(sysErrorFromErrno(errno));
  return Nanoseconds{now.tv_sec} * kSecond + now.tv_nsec;
}

std::size_t pageSize() { return syscalls.pageSize(); }

void* permanentMemory(std::size_t bytes) {
  bytes = roundUp(bytes, kAlignment);
  if (bytes > chunkRoom) {
    const std::size_t chunk = roundUp(std::max(bytes, kChunkBytes), pageSize());
    void* memory = mapZeroed(chunk, MAP_SHARED);
    if (memory == nullptr) return nullptr;
    showToLeakChecker(memory, chunk);
    chunkRest = static_cast<char*>(memory) + chunk;
    chunkRoom = chunk;
  }
  // From the end of the chunk down: a helper's stack, which grows down
  // from its record, then starts on the page that holds the records handed
  // out just before it. Every page first touched costs a fault, which on a
  // virtual machine costs more than a small request.
  chunkRest -= bytes;
  chunkRoom -= bytes;
  return chunkRest;
}

void waitWhile(const std::atomic<std::uint32_t>& word, std::uint32_t value, Nanoseconds deadline) {
  sleepWhile(word, value, deadline);
}

void wakeAll(std::atomic<std::uint32_t>& word) { futex(word, FUTEX_WAKE, INT_MAX, nullptr); }

bool insideHelper() { return toolProcess != 0 && currentProcess() != toolProcess; }

void endHelper(int status) {
  for (;;) rawSyscall(SYS_exit, status, 0, 0, 0, 0, 0);
}

bool prepareHelper() {
  // The copy of the table holds the caller's pipes; a helper left stuck
  // must not keep them open, standard error included, also in a sanitizer
  // build (whose reports then go where its report path says).
  closeFrom(0);
  syscalls.prctl(PR_SET_PDEATHSIG, SIGKILL);
  // A parent that ended before the signal was armed sends none.
  return syscalls.getppid() == toolProcess;
}

int usableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (syscalls.sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return CPU_COUNT(&set);
}

HelperRefusal Helper::lastRefusal() { return refusal; }

int Helper::refusalError() { return refusalErrno; }

int Helper::runOwnMemory(void* record) {
  auto& helper = *static_cast<Helper*>(record);
  const int status = helper.entry_(helper.argument_);
  helper.running_.store(0, std::memory_order_release);
  wakeAll(helper.running_);
  return status;
}

Helper* Helper::start(int (*entry)(void*), void* argument, std::size_t stackBytes, HelperKind kind) {
  // Helpers that have ended since the last start are reaped now.
  for (Helper* helper = newestHelper; helper != nullptr; helper = helper->previous_) {
    if (helper->pid_ != 0 && (helper->abandoned_ || helper->running_.load(std::memory_order_acquire) == 0 ||
                              !helper->sharesMemory_)) {
      helper->reap();
    }
  }
  toolProcess = currentProcess();
  const std::size_t page = pageSize();
  if (kind == HelperKind::kAny && kSharingAllowed) {
    // The record at the top of the block, the stack growing down from it,
    // and a guard page of the system's size at the first page boundary of
    // the block: a helper that runs out of stack dies there rather than
    // write over what lies below. The block has a page more than that
    // needs, for the boundary.
    const std::size_t bytes = stackBytes + 2 * page + sizeof(Helper);
    // A block whose helper the system refused serves the next one of its
    // size.
    char* memory = nullptr;
    bool guarded = false;
    if (refusedBlock != nullptr && refusedBlockBytes == bytes) {
      memory = std::exchange(refusedBlock, nullptr);
      guarded = refusedBlockGuarded;
    } else {
      memory = static_cast<char*>(permanentMemory(bytes));
      if (memory == nullptr) return refuse(HelperRefusal::kNoMemory);
    }
    if (!guarded) {
      const std::size_t intoPage = reinterpret_cast<std::uintptr_t>(memory) % page;
      char* const guard = memory + (intoPage == 0 ? 0 : page - intoPage);
      if (syscalls.mprotect(guard, page, PROT_NONE) != 0) {
        refusedBlock = memory;
        refusedBlockBytes = bytes;
        refusedBlockGuarded = false;
        return refuse(HelperRefusal::kNoMemory);
      }
    }
    void* stackTop =
        memory + (roundUp(bytes, kAlignment) - sizeof(Helper)) / alignof(Helper) * alignof(Helper);
    auto* helper = new (stackTop) Helper();
    helper->sharesMemory_ = true;
    helper->running_.store(1, std::memory_order_release);
    // No exit signal: a caller that set SIGCHLD to be ignored changes
    // nothing. The kernel writes the process id into the word, and clears
    // it with a wake once the helper no longer uses the memory.
    constexpr int kFlags = CLONE_VM | CLONE_PARENT_SETTID | CLONE_CHILD_CLEARTID;
    auto* word = reinterpret_cast<pid_t*>(&helper->running_);
    const pid_t pid = syscalls.clone(entry, stackTop, kFlags, argument, word, word);
    if (pid > 0) {
      helper->pid_ = pid;
      helper->previous_ = newestHelper;
      newestHelper = helper;
      refusal = HelperRefusal::kNone;
      refusalErrno = 0;
      return helper;
    }
    // EAGAIN or ENOMEM: no process of any kind. Anything else (EINVAL,
    // EPERM, ENOSYS): this kind is refused, and one with its own memory
    // may still be made.
    refusedBlock = memory;
    refusedBlockBytes = bytes;
    refusedBlockGuarded = true;
    if (errno == EAGAIN || errno == ENOMEM) return refuse(HelperRefusal::kNoProcess);
  }
  auto* helper = static_cast<Helper*>(permanentMemory(sizeof(Helper)));
  if (helper == nullptr) return refuse(HelperRefusal::kNoMemory);
  helper = new (helper) Helper();
  helper->entry_ = entry;
  helper->argument_ = argument;
  // A stack in private memory, which the new process takes a copy of; the
  // tool's is given back at once. A guard page at its foot.
  const std::size_t bytes = roundUp(stackBytes, page) + page;
  auto* stack = static_cast<char*>(mapZeroed(bytes, MAP_PRIVATE));
  if (stack == nullptr) return refuse(HelperRefusal::kNoMemory);
  if (syscalls.mprotect(stack, page, PROT_NONE) != 0) {
    refuse(HelperRefusal::kNoMemory);
    rawSyscall(SYS_munmap, reinterpret_cast<long>(stack), static_cast<long>(bytes), 0, 0, 0, 0);
    return nullptr;
  }
  // Set before the start: the helper clears it when it returns, and no
  // process id written by the kernel (or by qemu-user in the helper, late)
  // is needed.
  helper->running_.store(1, std::memory_order_release);
  // No exit signal where the system allows it; qemu-user makes a process
  // with memory of its own only with SIGCHLD for its end, which the tool
  // ignores, as every process does by default.
  pid_t pid = syscalls.clone(runOwnMemory, stack + bytes, 0, helper, nullptr, nullptr);
  if (pid <= 0 && errno == EINVAL)
    pid = syscalls.clone(runOwnMemory, stack + bytes, SIGCHLD, helper, nullptr, nullptr);
  if (pid <= 0) refuse(HelperRefusal::kNoProcess);
  rawSyscall(SYS_munmap, reinterpret_cast<long>(stack), static_cast<long>(bytes), 0, 0, 0, 0);
  if (pid <= 0) return nullptr;
  helper->pid_ = pid;
  helper->previous_ = newestHelper;
  newestHelper = helper;
  refusal = HelperRefusal::kNone;
  refusalErrno = 0;
  return helper;
}

bool Helper::reap() {
  if (pid_ == 0) return true;
  int status = 0;
  const pid_t reaped = syscalls.waitpid(pid_, &status, WNOHANG | __WALL);
  // ECHILD: reaped by the kernel already (a caller that ignores SIGCHLD,
  // where the helper is a plain child as under qemu-user).
  if (reaped == pid_ || (reaped < 0 && errno == ECHILD)) {
    pid_ = 0;
    return true;
  }
  return false;
}

bool Helper::ended() {
  if (running_.load(std::memory_order_acquire) == 0) {
    reap();
    return true;
  }
  // One sharing the tool's memory always has its word cleared by the
  // kernel; one with its own memory, killed from outside, has not.
  if (sharesMemory_ || !reap()) return false;
  running_.store(0, std::memory_order_release);
  return true;
}

bool Helper::awaitEnd(Nanoseconds deadline) {
  for (;;) {
    if (ended()) return true;
    const Result<Nanoseconds> now = monotonicNow();
    if (!now || *now >= deadline) return false;
    const std::uint32_t running = running_.load(std::memory_order_acquire);
    if (running == 0) continue;
    sleepWhile(running_, running,
               sharesMemory_ || deadline - *now <= kOwnMemoryLook ? deadline : *now + kOwnMemoryLook);
  }
}

void Helper::abandon() {
  // Only a process not yet reaped: its id is still this helper's.
  if (pid_ != 0 && running_.load(std::memory_order_acquire) != 0) syscalls.kill(pid_, SIGKILL);
  abandoned_ = true;
}

void endHelpers() {
  std::optional<Result<Nanoseconds>> now;
  for (Helper* helper = newestHelper; helper != nullptr; helper = helper->previous_) {
    // Most have ended long before: a look at their word, no system call.
    if (helper->abandoned_ || helper->running_.load(std::memory_order_acquire) == 0) continue;
    if (!now) now = monotonicNow();
    if (!*now || !helper->awaitEnd(**now + kEndingHelperWait)) helper->abandon();
  }
}

}  // namespace fshelper::sys
