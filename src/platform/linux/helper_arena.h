// Memory for work that runs in a helper and allocates (bounded file work,
// bounded_file_work.h).
//
// A helper shares the tool's memory, and the tool may kill it at any point,
// also inside the allocator: a heap left half-changed would break the tool,
// which goes on allocating. So while such a helper runs, every allocation
// of the process (operator new, which this file defines) comes from an
// arena of the helper's own, and nothing is given back to the tool's heap;
// the tool itself allocates nothing meanwhile, it only waits. After a kill
// the arena is left as it is and never used again.
//
// An arena is a stretch of address space set aside without memory behind
// it (no access), of which the helper opens more as it needs it: the tool
// sets it aside, so that what it knows of the arena (where it lies) is
// never written by a helper. What a helper made there and handed back (its
// result) stays readable; freeing it does nothing.
#pragma once

#include <atomic>
#include <cstddef>

namespace fshelper::sys {

class HelperArena {
 public:
  // A new arena, or null when the system refuses the address space.
  static HelperArena* reserve();

  // From now on every allocation comes from this arena, until stopUsing.
  void use();
  static void stopUsing();

  // Whether an allocation failed for want of memory: the helper then ended.
  bool ranOut() const { return ranOut_.load(std::memory_order_acquire); }
  void markRanOut() { ranOut_.store(true, std::memory_order_release); }

  // Memory for an allocation while the arena is in use; null when the
  // arena is full or the system has no more memory behind it.
  void* allocate(std::size_t bytes, std::size_t alignment);
  // Whether memory lies in some arena, ever.
  static bool owns(const void* memory);

 private:
  HelperArena(char* begin, char* end) : begin_(begin), end_(end), next_(begin), open_(begin) {}

  // Written by the tool only.
  char* begin_;
  char* end_;
  HelperArena* previous_ = nullptr;
  // The helper's.
  char* next_;
  char* open_;
  std::atomic<bool> ranOut_{false};
};

}  // namespace fshelper::sys
