#include "platform/linux/helper_process.h"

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

// Permanent memory is handed out from chunks of at least this much.
constexpr std::size_t kChunkBytes = std::size_t{64} * 1024;
constexpr std::size_t kAlignment = 64;

// The rest of the current chunk.
char* chunkRest = nullptr;
std::size_t chunkRoom = 0;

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
    // A large block has a chunk of its own, and the rest of the current
    // one stays for what comes next.
    if (bytes > kChunkBytes / 4) return memory;
    chunkRest = static_cast<char*>(memory);
    chunkRoom = chunk;
  }
  void* block = chunkRest;
  chunkRest += bytes;
  chunkRoom -= bytes;
  return block;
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
  // A mapping of its own: a guard page at its foot, where a helper that
  // runs out of stack dies rather than write over what lies below, then
  // the stack, growing down from the record at the top.
  const std::size_t page = pageSize();
  const std::size_t bytes = page + roundUp(stackBytes + sizeof(Helper), page);
  auto* memory = static_cast<char*>(mapZeroed(bytes));
  if (memory == nullptr) return nullptr;
  if (syscalls.mprotect(memory, page, PROT_NONE) != 0) return nullptr;
  showToLeakChecker(memory + page, bytes - page);
  void* stackTop = memory + (bytes - sizeof(Helper)) / alignof(Helper) * alignof(Helper);
  auto* helper = new (stackTop) Helper();
  if (toolProcess == 0) toolProcess = currentProcess();
  // No exit signal: the tool reaps with __WCLONE, and a caller that set
  // SIGCHLD to be ignored changes nothing.
  constexpr int kFlags = CLONE_VM | CLONE_PARENT_SETTID | CLONE_CHILD_CLEARTID;
  auto* tid = reinterpret_cast<pid_t*>(&helper->tid_);
  const pid_t pid = syscalls.clone(entry, stackTop, kFlags, argument, tid, tid);
  if (pid <= 0) return nullptr;
  helper->pid_ = pid;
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
}

}  // namespace fshelper::sys
