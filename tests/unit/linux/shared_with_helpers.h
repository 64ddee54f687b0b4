// State that a test's fakes change inside helpers, whichever kind they are:
// a forked helper writes its own copy of ordinary memory, so what the test
// reads afterwards lives in memory mapped shared, kept until the test
// binary ends.
#pragma once

#include <sys/mman.h>

#include <cstdlib>
#include <new>
#include <utility>

namespace fshelper::sys {

template <class T, class... Arguments>
T& sharedWithHelpers(Arguments&&... arguments) {
  void* memory = mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) std::abort();
  return *new (memory) T(std::forward<Arguments>(arguments)...);
}

}  // namespace fshelper::sys
