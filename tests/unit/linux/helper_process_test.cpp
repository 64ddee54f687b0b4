// Helper processes: a helper that runs out of stack dies at the guard page
// at the foot of its stack, without writing over what lies below it.
#include "platform/linux/helper_process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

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

TEST(Helper, RunningOutOfStackEndsTheHelperAtItsGuardPage) {
  if (!kHelperProcesses) GTEST_SKIP() << "this build makes its requests in-process (for valgrind)";
  go = false;
  Helper* helper = Helper::start(runOutOfStack, nullptr);
  ASSERT_NE(helper, nullptr);
  // Handed out after the helper's block, so just below its stack.
  constexpr std::size_t kBelowBytes = 64 * 1024;
  auto* below = static_cast<unsigned char*>(permanentMemory(kBelowBytes));
  ASSERT_NE(below, nullptr);
  std::memset(below, 0xA5, kBelowBytes);
  go = true;
  EXPECT_TRUE(helper->awaitEnd(monotonicNow() + 10 * kSecond));
  std::size_t intact = 0;
  while (intact < kBelowBytes && below[intact] == 0xA5) ++intact;
  EXPECT_EQ(intact, kBelowBytes);
}

}  // namespace
}  // namespace fshelper::sys
