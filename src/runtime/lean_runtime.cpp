// Keeps the C++ runtime's exception machinery out of the static binary.
//
// The tool never throws: errors are values. Yet std::string and the default
// operator new can throw, and the objects of the static C++ library that
// throw bring the exception classes, their texts and a demangler for the
// default terminate handler: some 60 KB that every run maps at start-up.
// Defined here, in the executable itself, these functions stop the linker
// from taking those objects. Each ends the process as an uncaught exception
// would have; the conditions are out of memory or a broken invariant.
//
// Linked into the static release binary only: a sanitizer build keeps the
// library's own versions, which the sanitizers know.
#include <cstddef>
#include <cstdlib>
#include <new>

// These are the runtime's own names, which is why they are reserved ones.
// NOLINTBEGIN(bugprone-reserved-identifier)
namespace std {

[[noreturn]] void __throw_bad_alloc() { std::abort(); }
[[noreturn]] void __throw_bad_array_new_length() { std::abort(); }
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
  if (void* memory = std::malloc(size != 0 ? size : 1)) return memory;
  std::abort();
}

void* operator new[](std::size_t size) { return ::operator new(size); }

void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
