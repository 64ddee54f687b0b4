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

// Far more than any bounded work needs (a walk holds a few kilobytes, the
// account search the longest line's first six fields); only what is opened
// counts as memory.
constexpr std::size_t kArenaBytes = std::size_t{1} << 30;
// Opened a step at a time, each step as large as all before it.
constexpr std::size_t kFirstOpenBytes = std::size_t{64} * 1024;

// Both written by the tool only.
HelperArena* activeArena = nullptr;
HelperArena* newestArena = nullptr;

std::size_t roundUp(std::size_t value, std::size_t unit) { return (value + unit - 1) / unit * unit; }

}  // namespace

HelperArena* HelperArena::reserve() {
  void* space =
      syscalls.mmap(nullptr, kArenaBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (space == MAP_FAILED) return nullptr;
  auto* begin = static_cast<char*>(space);
  // The record in the first page of the arena's own space, opened here so
  // that a usual run of the work opens nothing more.
  if (syscalls.mprotect(begin, kFirstOpenBytes, PROT_READ | PROT_WRITE) != 0) return nullptr;
  auto* arena = new (begin) HelperArena(begin, begin + kArenaBytes);
  arena->next_ = begin + roundUp(sizeof(HelperArena), alignof(std::max_align_t));
  arena->open_ = begin + kFirstOpenBytes;
  arena->previous_ = newestArena;
  newestArena = arena;
  return arena;
}

void HelperArena::use() { activeArena = this; }

void HelperArena::stopUsing() { activeArena = nullptr; }

void* HelperArena::allocate(std::size_t bytes, std::size_t alignment) {
  const auto base = reinterpret_cast<std::uintptr_t>(begin_);
  const std::size_t offset = roundUp(base + static_cast<std::size_t>(next_ - begin_), alignment) - base;
  const std::size_t size = static_cast<std::size_t>(end_ - begin_);
  if (offset > size || std::max<std::size_t>(bytes, 1) > size - offset) return nullptr;
  char* const start = begin_ + offset;
  char* const end = start + std::max<std::size_t>(bytes, 1);
  if (end > open_) {
    const std::size_t step = std::max(kFirstOpenBytes, static_cast<std::size_t>(open_ - begin_));
    char* const opened = begin_ + std::min(size, roundUp(static_cast<std::size_t>(end - begin_), step));
    if (syscalls.mprotect(open_, static_cast<std::size_t>(opened - open_), PROT_READ | PROT_WRITE) != 0) {
      return nullptr;
    }
    open_ = opened;
  }
  next_ = end;
  return start;
}

bool HelperArena::owns(const void* memory) {
  for (const HelperArena* arena = newestArena; arena != nullptr; arena = arena->previous_) {
    if (memory >= arena->begin_ && memory < arena->end_) return true;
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
    handler();
  }
}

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
