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
// An arena is a first block of permanent memory, set aside by the tool,
// and blocks the helper maps when that one is full, each as large as all
// before it. What a helper made there and handed back (its result) stays
// readable; freeing it does nothing.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace fshelper::sys {

class HelperArena {
 public:
  // A new arena, or null when there is no memory for it.
  static HelperArena* create();

  // From now on every allocation comes from this arena, until stopUsing.
  void use();
  static void stopUsing();

  // Whether an allocation failed for want of memory: the helper then ended.
  bool ranOut() const { return ranOut_.load(std::memory_order_acquire); }
  void markRanOut() { ranOut_.store(true, std::memory_order_release); }

  // Memory for an allocation while the arena is in use; null when the
  // system has no more.
  void* allocate(std::size_t bytes, std::size_t alignment);
  // Whether memory lies in some arena, ever.
  static bool owns(const void* memory);

 private:
  struct Block {
    char* begin;
    char* end;
  };

  HelperArena() = default;
  bool grow(std::size_t bytes);

  // Written by the tool only.
  HelperArena* previous_ = nullptr;
  // The blocks below blockCount_ are whole: a helper maps a block and
  // writes it here before it counts it.
  std::array<Block, 48> blocks_{};
  std::atomic<std::uint32_t> blockCount_{0};
  // The helper's: where the next allocation goes, in the newest block.
  char* next_ = nullptr;
  char* limit_ = nullptr;
  std::atomic<bool> ranOut_{false};
};

}  // namespace fshelper::sys
