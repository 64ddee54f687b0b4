#include "platform/linux/helper_process.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <new>

#include "platform/linux/raw_syscall.h"
#include "platform/linux/syscalls.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#define FSHELPER_LEAK_CHECKED 1
#endif

namespace fshelper::sys {

namespace {

constexpr int kDescriptorsWithoutCloseRange = 1024;

// Permanent memory is handed out from chunks this large.
constexpr std::size_t kChunkBytes = std::size_t{1} << 20;
constexpr std::size_t kAlignment = 64;
constexpr std::uintptr_t kPageBytes = 4096;

// The rest of the current chunk: chunkRoom bytes below chunkRest.
char* chunkRest = nullptr;
std::size_t chunkRoom = 0;

#ifndef FSHELPER_LEAK_CHECKED
// The first chunk is part of the binary's zero-filled data, with what a
// usual run never writes (src/runtime/start_up_layout.ld): a run that needs
// no more (almost every run) maps nothing. The first page written in a
// fresh mapping costs far more than one in a mapping the process already
// has (some 40 us measured here, a third of a helper's whole cycle). Not
// under the leak checker, which reads the binary's data whole and would
// fault on a guard page there.
[[gnu::section(".bss.cold.first_chunk")]] alignas(kPageBytes) char firstChunk[kChunkBytes];
bool firstChunkTaken = false;
#endif

// The tool's process id, from its first helper on; 0 before. The tool
// never forks, so any other process that runs this code is a helper.
pid_t toolProcess = 0;

// Asked of the kernel each time: the C library may keep the id it saw
// first, which a helper shares.
pid_t currentProcess() { return static_cast<pid_t>(rawSyscall(SYS_getpid, 0, 0, 0, 0, 0, 0)); }

void* mapZeroed(std::size_t bytes) {
  void* memory = syscalls.mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                               MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return memory == MAP_FAILED ? nullptr : memory;
}

void* newChunk() {
#ifndef FSHELPER_LEAK_CHECKED
  if (!firstChunkTaken) {
    firstChunkTaken = true;
    return firstChunk;
  }
#endif
  return mapZeroed(kChunkBytes);
}

}  // namespace

namespace {

Nanoseconds readMonotonicClock(int (*clockGettime)(clockid_t, struct timespec*)) {
  struct timespec now {};
  clockGettime(CLOCK_MONOTONIC, &now);
  return Nanoseconds{now.tv_sec} * kSecond + now.tv_nsec;
}

}  // namespace

Nanoseconds monotonicNow() { return readMonotonicClock(syscalls.clock_gettime); }

Nanoseconds frequentMonotonicNow() { return readMonotonicClock(syscalls.vdsoClockGettime); }

int usableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (syscalls.sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return CPU_COUNT(&set);
}

void* permanentMemory(std::size_t bytes) {
  bytes = (bytes + kAlignment - 1) / kAlignment * kAlignment;
  if (bytes > kChunkBytes / 4) return mapZeroed(bytes);
  if (bytes > chunkRoom) {
    void* chunk = newChunk();
    if (chunk == nullptr) return nullptr;
    chunkRest = static_cast<char*>(chunk) + kChunkBytes;
    chunkRoom = kChunkBytes;
  }
  // From the end of the chunk down: a helper's stack, which grows down
  // from its record, then starts on the page that holds the records
  // handed out just before it. A page touched first costs a fault, and a
  // fault costs more than a small request on a virtual machine.
  chunkRest -= bytes;
  chunkRoom -= bytes;
  return chunkRest;
}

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
    for (int fd = 0; fd < kDescriptorsWithoutCloseRange; ++fd) syscalls.close(fd);
  }
  syscalls.prctl(PR_SET_PDEATHSIG, SIGKILL);
  // A parent that ended before the signal was armed sends none.
  return syscalls.getppid() == toolProcess;
}

Helper* Helper::start(int (*entry)(void*), void* argument, std::size_t stackBytes) {
#ifdef FSHELPER_NO_HELPER_PROCESSES
  // A build for valgrind, which cannot run helpers.
  (void)entry;
  (void)argument;
  (void)stackBytes;
  return nullptr;
#endif
  void* memory = permanentMemory(stackBytes + sizeof(Helper));
  if (memory == nullptr) return nullptr;
  // The record at the top of the block, and the stack growing down from
  // it: the record, the stack's first frames and what was handed out just
  // before share a page.
  void* stackTop = static_cast<char*>(memory) + stackBytes;
  auto* helper = new (stackTop) Helper();
  // A guard page at the foot of the stack: a helper that runs out of stack
  // dies there, and its work is done again without it, rather than
  // overwrite what lies below.
  const std::uintptr_t intoPage = reinterpret_cast<std::uintptr_t>(memory) % kPageBytes;
  char* foot = static_cast<char*>(memory) + (intoPage == 0 ? 0 : kPageBytes - intoPage);
  if (syscalls.mprotect(foot, kPageBytes, PROT_NONE) != 0) return nullptr;
#ifdef FSHELPER_LEAK_CHECKED
  // What a helper given up on still holds is referred to from its stack,
  // which the leak checker would not otherwise look at.
  __lsan_register_root_region(memory, sizeof(Helper) + stackBytes);
#endif
  if (toolProcess == 0) toolProcess = currentProcess();
  // No exit signal: the tool reaps with __WCLONE, and a caller that set
  // SIGCHLD to be ignored changes nothing.
  constexpr int kFlags = CLONE_VM | CLONE_PARENT_SETTID | CLONE_CHILD_CLEARTID;
  const pid_t pid = syscalls.clone(entry, stackTop, kFlags, argument, &helper->tid_, &helper->tid_);
  if (pid <= 0) return nullptr;
  helper->pid_ = pid;
  return helper;
}

bool Helper::ended() {
  if (std::atomic_ref<pid_t>(tid_).load(std::memory_order_acquire) != 0) return false;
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
  // The deadline is absolute, so the kernel itself says when it has passed,
  // without a reading of the clock here.
  const struct timespec at { .tv_sec = deadline / kSecond, .tv_nsec = deadline % kSecond };
  for (;;) {
    if (ended()) return true;
    const pid_t tid = std::atomic_ref<pid_t>(tid_).load(std::memory_order_acquire);
    if (tid == 0) continue;
    // The kernel's wake at the helper's end is a shared-futex wake, so the
    // wait must not be a private one.
    if (syscalls.futex(&tid_, FUTEX_WAIT_BITSET, tid, deadline == kNever ? nullptr : &at,
                       FUTEX_BITSET_MATCH_ANY) == -ETIMEDOUT) {
      return ended();
    }
  }
}

void Helper::abandon() {
  if (pid_ != 0) syscalls.kill(pid_, SIGKILL);
  pid_ = 0;
}

}  // namespace fshelper::sys
