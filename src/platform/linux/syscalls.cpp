#include "platform/linux/syscalls.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "platform/linux/raw_syscall.h"

namespace fshelper::sys {

Syscalls realSyscalls() {
  return Syscalls{
      .statfs = ::statfs,
      .write = ::write,
      .poll = ::poll,
      .sigaction = ::sigaction,
      .sigprocmask = ::sigprocmask,
      .raise = ::raise,
      .read = ::read,
      .open = [](const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); },
      .close = ::close,
      .openat = [](int dirFd, const char* name, int flags,
                   mode_t mode) { return ::openat(dirFd, name, flags, mode); },
      .mkdirat = ::mkdirat,
      .fstatat = ::fstatat,
      .readlinkat = ::readlinkat,
      .fchownat = ::fchownat,
      .getrlimit =
          [](int resource, struct rlimit* limit) {
            return ::getrlimit(static_cast<__rlimit_resource_t>(resource), limit);
          },
      .clone =
          [](int (*entry)(void*), void* stackTop, int flags, void* argument, pid_t* parentTid,
             pid_t* childTid) {
            return ::clone(entry, stackTop, flags, argument, parentTid, nullptr, childTid);
          },
      .futex =
          [](int* word, int operation, int value, const struct timespec* timeout, unsigned mask) {
            return rawSyscall(SYS_futex, reinterpret_cast<long>(word), operation, value,
                              reinterpret_cast<long>(timeout), 0, static_cast<long>(mask));
          },
      .kill = ::kill,
      .waitpid = ::waitpid,
      .mmap = ::mmap,
      .mprotect = ::mprotect,
      .closeRange =
          [](unsigned first, unsigned last, int flags) {
            return static_cast<int>(::syscall(SYS_close_range, first, last, flags));
          },
      .prctl = [](int option, unsigned long argument) { return ::prctl(option, argument, 0UL, 0UL, 0UL); },
      .getppid = ::getppid,
      .clock_gettime =
          [](clockid_t clock, struct timespec* time) {
            return static_cast<int>(::syscall(SYS_clock_gettime, clock, time));
          },
      .vdsoClockGettime = ::clock_gettime,
      .sched_getaffinity = ::sched_getaffinity,
  };
}

Syscalls syscalls = realSyscalls();

}  // namespace fshelper::sys
