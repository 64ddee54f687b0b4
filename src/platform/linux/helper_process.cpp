#include "platform/linux/helper_process.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <new>
#include <span>
#include <string_view>

#include "platform/linux/errno_translation.h"
#include "platform/linux/raw_syscall.h"
#include "platform/linux/syscalls.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#define FSHELPER_LEAK_CHECKED 1
#endif

namespace fshelper::sys {

namespace {

constexpr int kDescriptorsWithoutCloseRange = 1024;

// How long the tool waits at its end for a helper that finished its work.
constexpr Nanoseconds kEndingHelperWait = 100 * kMillisecond;

// Permanent memory is handed out from chunks of at least this much: room
// for a helper's stack, an arena's first block and the records of a run.
constexpr std::size_t kChunkBytes = std::size_t{256} * 1024;
constexpr std::size_t kAlignment = 64;

// The rest of the current chunk: chunkRoom bytes below chunkRest.
char* chunkRest = nullptr;
std::size_t chunkRoom = 0;

// Set once a helper has been given up on.
bool leftBehind = false;

// The newest helper of the run; the others follow from it.
Helper* newestHelper = nullptr;

// The tool's process id, from its first helper on; 0 before. The tool
// never forks, so any other process that runs this code is a helper.
pid_t toolProcess = 0;

// Asked of the kernel each time: the C library may keep the id it saw
// first, which a helper shares.
pid_t currentProcess() { return static_cast<pid_t>(rawSyscall(SYS_getpid, 0, 0, 0, 0, 0, 0)); }

std::size_t roundUp(std::size_t bytes, std::size_t unit) { return (bytes + unit - 1) / unit * unit; }

void* mapZeroed(std::size_t bytes) {
  void* memory = syscalls.mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                               MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return memory == MAP_FAILED ? nullptr : memory;
}

// What a helper given up on still holds is referred to from memory the leak
// checker would not otherwise look at.
void showToLeakChecker([[maybe_unused]] void* memory, [[maybe_unused]] std::size_t bytes) {
#ifdef FSHELPER_LEAK_CHECKED
  __lsan_register_root_region(memory, bytes);
#endif
}

long futex(const std::atomic<std::uint32_t>& word, int operation, std::uint32_t value,
           const struct timespec* timeout) {
  // Not a private futex: the kernel's wake at a helper's end is a shared one.
  return syscalls.futex(const_cast<int*>(reinterpret_cast<const int*>(&word)), operation,
                        static_cast<int>(value), timeout, FUTEX_BITSET_MATCH_ANY);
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
    void* memory = mapZeroed(chunk);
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
  // An absolute deadline: the kernel itself says when it has passed.
  const struct timespec at { .tv_sec = deadline / kSecond, .tv_nsec = deadline % kSecond };
  futex(word, FUTEX_WAIT_BITSET, value, deadline == kNever ? nullptr : &at);
}

void wakeAll(std::atomic<std::uint32_t>& word) { futex(word, FUTEX_WAKE, INT_MAX, nullptr); }

bool insideHelper() { return toolProcess != 0 && currentProcess() != toolProcess; }

void endHelper(int status) {
  for (;;) rawSyscall(SYS_exit, status, 0, 0, 0, 0, 0);
}

bool prepareHelper() {
  // The copy of the table holds the caller's pipes; a helper left stuck
  // must not keep them open.
  if (syscalls.closeRange(0, UINT_MAX, 0) != 0) {
    // A kernel before 5.9: one by one, as far as the usual limit of a
    // process's descriptors.
    for (int fd = 0; fd < kDescriptorsWithoutCloseRange; ++fd) rawSyscall(SYS_close, fd, 0, 0, 0, 0, 0);
  }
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

Helper* Helper::start(int (*entry)(void*), void* argument, std::size_t stackBytes) {
#ifdef FSHELPER_NO_HELPER_PROCESSES
  // A build for valgrind, which cannot run helpers.
  (void)entry;
  (void)argument;
  (void)stackBytes;
  return nullptr;
#endif
  // The record at the top of the block, the stack growing down from it,
  // and a guard page of the system's size at the first page boundary of
  // the block: a helper that runs out of stack dies there rather than
  // write over what lies below. The block has a page more than that needs,
  // for the boundary.
  const std::size_t page = pageSize();
  const std::size_t bytes = stackBytes + 2 * page + sizeof(Helper);
  auto* memory = static_cast<char*>(permanentMemory(bytes));
  if (memory == nullptr) return nullptr;
  const std::size_t intoPage = reinterpret_cast<std::uintptr_t>(memory) % page;
  char* const guard = memory + (intoPage == 0 ? 0 : page - intoPage);
  if (syscalls.mprotect(guard, page, PROT_NONE) != 0) return nullptr;
  void* stackTop = memory + (roundUp(bytes, kAlignment) - sizeof(Helper)) / alignof(Helper) * alignof(Helper);
  auto* helper = new (stackTop) Helper();
  if (toolProcess == 0) toolProcess = currentProcess();
  // No exit signal: the tool reaps with __WCLONE, and a caller that set
  // SIGCHLD to be ignored changes nothing.
  constexpr int kFlags = CLONE_VM | CLONE_PARENT_SETTID | CLONE_CHILD_CLEARTID;
  auto* tid = reinterpret_cast<pid_t*>(&helper->tid_);
  const pid_t pid = syscalls.clone(entry, stackTop, kFlags, argument, tid, tid);
  if (pid <= 0) return nullptr;
  helper->pid_ = pid;
  helper->previous_ = newestHelper;
  newestHelper = helper;
  return helper;
}

bool Helper::ended() {
  if (tid_.load(std::memory_order_acquire) != 0) return false;
  if (pid_ != 0) {
    // The word is cleared a moment before the helper can be reaped; this
    // wait is that moment.
    int status = 0;
    syscalls.waitpid(pid_, &status, __WCLONE);
    pid_ = 0;
  }
  return true;
}

bool Helper::awaitEnd(Nanoseconds deadline) {
  for (;;) {
    if (ended()) return true;
    const std::uint32_t tid = tid_.load(std::memory_order_acquire);
    if (tid == 0) continue;
    const struct timespec at { .tv_sec = deadline / kSecond, .tv_nsec = deadline % kSecond };
    if (futex(tid_, FUTEX_WAIT_BITSET, tid, deadline == kNever ? nullptr : &at) == -ETIMEDOUT) return ended();
  }
}

void Helper::abandon() {
  if (pid_ != 0) syscalls.kill(pid_, SIGKILL);
  pid_ = 0;
  abandoned_ = true;
  leftBehind = true;
}

bool helpersLeftBehind() { return leftBehind; }

namespace {

struct Range {
  std::uintptr_t begin;
  std::uintptr_t end;
};

std::uintptr_t hexadecimal(std::string_view digits) {
  std::uintptr_t value = 0;
  for (const char digit : digits) {
    const int nibble = digit >= 'a' ? digit - 'a' + 10 : digit - '0';
    value = value << 4 | static_cast<std::uintptr_t>(nibble & 0xF);
  }
  return value;
}

// The process's private writable memory that is not a file's, but for its
// main stack: the heap, the binary's zero-filled data, permanent memory,
// arenas, the helpers' stacks. At most ranges.size() of them.
std::size_t anonymousMemory(std::span<Range> ranges) {
  char text[64 * 1024];
  std::size_t length = 0;
  const long fd = rawSyscall(SYS_openat, AT_FDCWD, reinterpret_cast<long>("/proc/self/maps"),
                             O_RDONLY | O_CLOEXEC, 0, 0, 0);
  if (fd < 0) return 0;
  for (long count;
       length < sizeof text && (count = rawSyscall(SYS_read, fd, reinterpret_cast<long>(text + length),
                                                   static_cast<long>(sizeof text - length), 0, 0, 0)) > 0;) {
    length += static_cast<std::size_t>(count);
  }
  rawSyscall(SYS_close, fd, 0, 0, 0, 0, 0);
  std::size_t found = 0;
  std::string_view rest(text, length);
  while (!rest.empty() && found < ranges.size()) {
    const std::size_t newline = rest.find('\n');
    // "begin-end perms offset device inode [name]"
    const std::string_view line = rest.substr(0, newline);
    rest.remove_prefix(newline == std::string_view::npos ? rest.size() : newline + 1);
    std::string_view fields[6];
    std::string_view left = line;
    for (std::string_view& field : fields) {
      while (left.starts_with(' ')) left.remove_prefix(1);
      const std::size_t space = std::min(left.find(' '), left.size());
      field = left.substr(0, space);
      left.remove_prefix(space);
    }
    if (fields[1] != "rw-p" || fields[4] != "0" || fields[5] == "[stack]") continue;
    const std::size_t dash = fields[0].find('-');
    if (dash == std::string_view::npos) continue;
    const Range range{.begin = hexadecimal(fields[0].substr(0, dash)),
                      .end = hexadecimal(fields[0].substr(dash + 1))};
    if (range.end > range.begin) ranges[found++] = range;
  }
  return found;
}

}  // namespace

void exitLeavingHelpersBehind(int status) {
  // Helpers that finished their work may still be on their way out, on
  // stacks about to be given back: they end first, within a moment.
  if (const Result<Nanoseconds> now = monotonicNow()) {
    for (Helper* helper = newestHelper; helper != nullptr; helper = helper->previous_) {
      if (!helper->abandoned_) helper->awaitEnd(*now + kEndingHelperWait);
    }
  }
  Range ranges[1024];
  const std::size_t count = anonymousMemory(ranges);
  // From the first page given back on, nothing but raw calls: the C
  // library's own state is gone with it.
  for (std::size_t i = 0; i < count; ++i) {
    rawSyscall(SYS_madvise, static_cast<long>(ranges[i].begin),
               static_cast<long>(ranges[i].end - ranges[i].begin), MADV_DONTNEED, 0, 0, 0);
  }
  for (;;) rawSyscall(SYS_exit_group, status, 0, 0, 0, 0, 0);
}

}  // namespace fshelper::sys
