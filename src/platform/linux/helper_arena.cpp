/*
 * Replaces the global operator new and delete, so that one process-wide pointer, activeArena,
 * decides where memory comes from. While it is set, new advances a position inside the arena's
 * newest block and maps another block when that one is full; otherwise the C heap serves. Delete
 * frees nothing while an arena is active, and later recognises arena memory by searching the list
 * of arenas that create builds. That list only grows, because a pointer into an old arena may
 * still be deleted at any later time.
 */
#include "platform/linux/helper_arena.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "platform/linux/helper_process.h"
#include "platform/linux/syscalls.h"

namespace fshelper::sys {

namespace {

// The first block: enough for a usual run of bounded work (a walk holds a
// few kilobytes, the account search a line's first six fields).
constexpr std::size_t kFirstBlockBytes = std::size_t{64} * 1024;

// Both written by the tool only.
HelperArena* activeArena = nullptr;
HelperArena* newestArena = nullptr;

// Unit must not be zero but need not be a power of two; 100 rounded to 64 gives 128, and an exact
// multiple stays as it is.
std::size_t roundUp(std::size_t value, std::size_t unit) { return (value + unit - 1) / unit * unit; }

}  // namespace

HelperArena* HelperArena::create() {
  void* memory = permanentMemory(sizeof(HelperArena) + kFirstBlockBytes);
  if (memory == nullptr) return nullptr;
  auto* arena = new (memory) HelperArena();
  // The object sits at the front of its own first block. Rounding its size up to the strictest
  // ordinary alignment cannot push the block's end past the memory, since permanentMemory rounds
  // the whole request up to 64 bytes.
  char* const first = static_cast<char*>(memory) + roundUp(sizeof(HelperArena), alignof(std::max_align_t));
  arena->blocks_[0] = Block{.begin = first, .end = first + kFirstBlockBytes};
  arena->blockCount_.store(1, std::memory_order_release);
  arena->next_ = first;
  arena->limit_ = first + kFirstBlockBytes;
  arena->previous_ = newestArena;
  newestArena = arena;
  return arena;
}

void HelperArena::use() { activeArena = this; }

// Returns to the heap, not to an arena that was active before: use keeps no record of the one it
// replaces.
void HelperArena::stopUsing() { activeArena = nullptr; }

void* HelperArena::allocate(std::size_t bytes, std::size_t alignment) {
  // An empty request still takes a byte, so that two of them get different addresses.
  bytes = std::max<std::size_t>(bytes, 1);
  for (;;) {
    const auto here = reinterpret_cast<std::uintptr_t>(next_);
    const std::size_t padding = roundUp(here, alignment) - here;
    // Padding is compared first, then subtracted from the room: adding it to a huge request could
    // wrap around and seem to fit.
    if (padding <= static_cast<std::size_t>(limit_ - next_) &&
        bytes <= static_cast<std::size_t>(limit_ - next_) - padding) {
      char* const start = next_ + padding;
      next_ = start + bytes;
      return start;
    }
    // The extra alignment covers the largest padding the next pass can need. What was left in the
    // old block is not used again.
    if (!grow(bytes + alignment)) return nullptr;
  }
}

bool HelperArena::grow(std::size_t bytes) {
  const std::uint32_t count = blockCount_.load(std::memory_order_relaxed);
  if (count == blocks_.size()) return false;
  std::size_t size = 0;
  for (std::uint32_t i = 0; i < count; ++i)
    size += static_cast<std::size_t>(blocks_[i].end - blocks_[i].begin);
  // Each block at least doubles the total: after 64 KiB come 64, then 128, then 256. A larger
  // request decides instead: 100016 bytes with 64 KiB held gives 102400 on 4096-byte pages.
  size = roundUp(std::max(size, bytes), pageSize());
  void* memory = syscalls.mmap(nullptr, size, PROT_READ | PROT_WRITE,
                               MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (memory == MAP_FAILED) return false;
  auto* begin = static_cast<char*>(memory);
  blocks_[count] = Block{.begin = begin, .end = begin + size};
  // The release pairs with the acquire in owns. A helper killed before this store leaves the new
  // block uncounted, never half described.
  blockCount_.store(count + 1, std::memory_order_release);
  next_ = begin;
  limit_ = begin + size;
  return true;
}

bool HelperArena::owns(const void* memory) {
  for (const HelperArena* arena = newestArena; arena != nullptr; arena = arena->previous_) {
    const std::uint32_t count = arena->blockCount_.load(std::memory_order_acquire);
    for (std::uint32_t i = 0; i < count; ++i) {
      if (memory >= arena->blocks_[i].begin && memory < arena->blocks_[i].end) return true;
    }
  }
  return false;
}

namespace {

// Every allocation of the process. In a helper with an arena, a failure
// ends the helper, and the tool learns of it from the arena; elsewhere the
// C library's heap serves, and the new-handler is called when it has no
// more, as the standard operator new does (the tool's handler ends the run;
// nothing here throws).
void* allocate(std::size_t bytes, std::size_t alignment, bool nothrow) {
  if (HelperArena* arena = activeArena; arena != nullptr) {
    if (void* memory = arena->allocate(bytes, alignment)) return memory;
    if (insideHelper()) {
      // Must come before endHelper, which does not return. A nothrow request ends the helper here
      // as well.
      arena->markRanOut();
      endHelper(0);
    }
  }
  for (;;) {
    void* memory = alignment > alignof(std::max_align_t)
                       ? std::aligned_alloc(alignment, roundUp(std::max<std::size_t>(bytes, 1), alignment))
                       : std::malloc(std::max<std::size_t>(bytes, 1));
    if (memory != nullptr) return memory;
    const std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) {
      if (nothrow) return nullptr;
      std::abort();
    }
    // A handler that returns is taken to have made room, so the request is tried again.
    handler();
  }
}

// Serves every form of delete: free takes memory from both malloc and aligned_alloc, so size and
// alignment are not needed.
void release(void* memory) {
  // What a helper made stays where it is; what the tool made before stays
  // allocated while a helper runs, since the helper must not touch the heap.
  if (memory == nullptr || HelperArena::owns(memory) || activeArena != nullptr) return;
  std::free(memory);
}

}  // namespace

}  // namespace fshelper::sys

using fshelper::sys::allocate;
using fshelper::sys::release;

void* operator new(std::size_t bytes) { return allocate(bytes, alignof(std::max_align_t), false); }
void* operator new[](std::size_t bytes) { return allocate(bytes, alignof(std::max_align_t), false); }
void* operator new(std::size_t bytes, std::align_val_t alignment) {
  return allocate(bytes, static_cast<std::size_t>(alignment), false);
}
void* operator new[](std::size_t bytes, std::align_val_t alignment) {
  return allocate(bytes, static_cast<std::size_t>(alignment), false);
}
void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept {
  return allocate(bytes, alignof(std::max_align_t), true);
}
void* operator new[](std::size_t bytes, const std::nothrow_t&) noexcept {
  return allocate(bytes, alignof(std::max_align_t), true);
}
void* operator new(std::size_t bytes, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return allocate(bytes, static_cast<std::size_t>(alignment), true);
}
void* operator new[](std::size_t bytes, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return allocate(bytes, static_cast<std::size_t>(alignment), true);
}

void operator delete(void* memory) noexcept { release(memory); }
void operator delete[](void* memory) noexcept { release(memory); }
void operator delete(void* memory, std::size_t) noexcept { release(memory); }
void operator delete[](void* memory, std::size_t) noexcept { release(memory); }
void operator delete(void* memory, std::align_val_t) noexcept { release(memory); }
void operator delete[](void* memory, std::align_val_t) noexcept { release(memory); }
void operator delete(void* memory, std::size_t, std::align_val_t) noexcept { release(memory); }
void operator delete[](void* memory, std::size_t, std::align_val_t) noexcept { release(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { release(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { release(memory); }
void operator delete(void* memory, std::align_val_t, const std::nothrow_t&) noexcept { release(memory); }
void operator delete[](void* memory, std::align_val_t, const std::nothrow_t&) noexcept { release(memory); }
