// Keeps the C++ runtime's exception machinery out of the static binary.
//
// The tool never throws: errors are values. Yet std::string and the default
// operator new can throw, and the objects of the static C++ library that
// throw bring the exception classes, their texts and a demangler for the
// default terminate handler: some 60 KB that every run maps at start-up.
// Defined here, in the executable itself, these functions stop the linker
// from taking those objects. Running out of memory ends the run through the
// installed new-handler, as the library's own operator new would; the other
// conditions are broken invariants and end the process as an uncaught
// exception would have.
//
// Linked into the static release binary only: a sanitizer build keeps the
// library's own versions, which the sanitizers know.
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

// What the library's operator new does when memory runs out: the handler,
// if one is installed, may free some and have the request retried, or end
// the process itself.
void awaitMemory() {
  const std::new_handler handler = std::get_new_handler();
  if (handler == nullptr) std::abort();
  handler();
}

}  // namespace

// These are the runtime's own names, which is why they are reserved ones.
// NOLINTBEGIN(bugprone-reserved-identifier)
namespace std {

// A request too large for any memory.
[[noreturn]] void __throw_bad_alloc() {
  awaitMemory();
  std::abort();
}
[[noreturn]] void __throw_bad_array_new_length() {
  awaitMemory();
  std::abort();
}
[[noreturn]] void __throw_bad_function_call() { std::abort(); }
[[noreturn]] void __throw_length_error(const char*) { std::abort(); }
[[noreturn]] void __throw_logic_error(const char*) { std::abort(); }
[[noreturn]] void __throw_invalid_argument(const char*) { std::abort(); }
[[noreturn]] void __throw_out_of_range(const char*) { std::abort(); }
[[noreturn]] void __throw_out_of_range_fmt(const char*, ...) { std::abort(); }

}  // namespace std

namespace __gnu_cxx {

// The default handler demangles the type of the exception in flight; none
// ever is.
[[noreturn]] void __verbose_terminate_handler() { std::abort(); }

}  // namespace __gnu_cxx
// NOLINTEND(bugprone-reserved-identifier)

void* operator new(std::size_t size) {
  for (;;) {
    if (void* memory = std::malloc(size != 0 ? size : 1)) return memory;
    awaitMemory();
  }
}

void* operator new[](std::size_t size) { return ::operator new(size); }

void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
