// A system call made without the C library's wrapper, which leaves errno
// alone: the result, or -errno.
//
// errno lives in per-thread storage that a helper process shares with the
// tool (helper_process.h). While a helper may be between a call and its
// reading of errno, the tool's own calls must not write it; this is how the
// tool waits for a helper.
#pragma once

namespace fshelper::sys {

#if defined(__x86_64__)
inline long rawSyscall(long number, long a1, long a2, long a3, long a4, long a5, long a6) {
  long result;
  register long r10 asm("r10") = a4;
  register long r8 asm("r8") = a5;
  register long r9 asm("r9") = a6;
  asm volatile("syscall"
               : "=a"(result)
               : "a"(number), "D"(a1), "S"(a2), "d"(a3), "r"(r10), "r"(r8), "r"(r9)
               : "rcx", "r11", "memory");
  return result;
}
#elif defined(__aarch64__)
inline long rawSyscall(long number, long a1, long a2, long a3, long a4, long a5, long a6) {
  register long x8 asm("x8") = number;
  register long x0 asm("x0") = a1;
  register long x1 asm("x1") = a2;
  register long x2 asm("x2") = a3;
  register long x3 asm("x3") = a4;
  register long x4 asm("x4") = a5;
  register long x5 asm("x5") = a6;
  asm volatile("svc #0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4), "r"(x5) : "memory");
  return x0;
}
#else
#error "a raw system call for this processor is missing"
#endif

}  // namespace fshelper::sys
