// Helper processes: a helper that runs out of stack dies at the guard page
// at the foot of its stack, without writing over what lies below it; and
// the guard page is a page of the system's size, whatever that is.
#include "platform/linux/helper_process.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "unit/linux/fault_injection.h"
#include "unit/linux/helper_build.h"

namespace fshelper::sys {
namespace {

std::atomic<bool> go{false};
// Far beyond any helper's stack; never reached.
std::atomic<int> deepest{1 << 30};

// Uses a kibibyte of stack a level, until the stack ends.
[[gnu::noinline]] int descend(int depth) {
  volatile char frame[1024];
  std::memset(const_cast<char*>(frame), depth & 0xFF, sizeof frame);
  if (depth >= deepest.load()) return 0;
  return descend(depth + 1) + frame[depth % sizeof frame];
}

int runOutOfStack(void*) {
  while (!go.load()) {
  }
  return descend(0);
}

// Runs a helper out of stack; what is handed out next, just below its
// stack, must stay as it was.
void expectGuardPageHolds() {
  go = false;
  Helper* helper = Helper::start(runOutOfStack, nullptr);
  ASSERT_NE(helper, nullptr);
  constexpr std::size_t kBelowBytes = 64 * 1024;
  auto* below = static_cast<unsigned char*>(permanentMemory(kBelowBytes));
  ASSERT_NE(below, nullptr);
  std::memset(below, 0xA5, kBelowBytes);
  go = true;
  EXPECT_TRUE(helper->awaitEnd(monotonicNow().value() + 10 * kSecond));
  std::size_t intact = 0;
  while (intact < kBelowBytes && below[intact] == 0xA5) ++intact;
  EXPECT_EQ(intact, kBelowBytes);
}

TEST(Helper, RunningOutOfStackEndsTheHelperAtItsGuardPage) {
  if (!kHelperProcesses) GTEST_SKIP() << "this build makes its requests in-process (for valgrind)";
  expectGuardPageHolds();
}

// A kernel with larger pages, as arm64 kernels have (16 KiB on Apple
// silicon, 64 KiB on several server distributions): mappings come on its
// page boundaries, and protection changes only on them.
std::size_t fakePage = 0;

TEST(Helper, TheGuardPageIsOneOfTheSystemsPages) {
  if (!kHelperProcesses) GTEST_SKIP() << "this build makes its requests in-process (for valgrind)";
  for (const std::size_t page : {std::size_t{16} << 10, std::size_t{64} << 10}) {
    SCOPED_TRACE(page);
    fakePage = page;
    ScopedSyscalls faults;
    faults->pageSize = [] { return fakePage; };
    faults->mmap = [](void*, size_t length, int protection, int flags, int fd, off_t offset) -> void* {
      // Over-allocated, and cut to the larger page.
      void* memory = realSyscalls().mmap(nullptr, length + fakePage, protection, flags, fd, offset);
      if (memory == MAP_FAILED) return memory;
      const auto address = reinterpret_cast<std::uintptr_t>(memory);
      return reinterpret_cast<void*>((address + fakePage - 1) / fakePage * fakePage);
    };
    faults->mprotect = [](void* address, size_t length, int protection) {
      if (reinterpret_cast<std::uintptr_t>(address) % fakePage != 0 || length % fakePage != 0) {
        errno = EINVAL;
        return -1;
      }
      return realSyscalls().mprotect(address, length, protection);
    };
    expectGuardPageHolds();
  }
}

}  // namespace
}  // namespace fshelper::sys
