/*
 * Fills one table of function pointers through which callers reach the kernel, as
 * stuck_helpers.cpp does with syscalls.fstatat. Some entries are the C library's own functions,
 * which return -1 and leave the reason in errno. The others pass their arguments as longs through
 * raw to rawSyscall and hand back its result as it is, so a caller must know which kind an entry
 * is before it reads errno.
 */
#include "platform/linux/syscalls.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <sched.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <csignal>

#include "platform/linux/raw_syscall.h"

namespace fshelper::sys {

namespace {

// Narrower integers widen by value, so a dirFd of AT_FDCWD (-100) is still -100 as a long.
long raw(long number, long a1 = 0, long a2 = 0, long a3 = 0, long a4 = 0, long a5 = 0, long a6 = 0) {
  return rawSyscall(number, a1, a2, a3, a4, a5, a6);
}

long asLong(const void* pointer) { return reinterpret_cast<long>(pointer); }

}  // namespace

Syscalls realSyscalls() {
  // Designated initializers must keep the order in which Syscalls declares its members. open and
  // openat are variadic, so lambdas give them a fixed mode argument.
  return Syscalls{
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
      .fgetxattr = ::fgetxattr,
      .fstatfs = ::fstatfs,
      .getdents64 = ::getdents64,
      .clock_gettime = ::clock_gettime,
      .clone =
          [](int (*entry)(void*), void* stackTop, int flags, void* argument, pid_t* parentTid,
             pid_t* childTid) {
            // The library takes a thread-local storage pointer before childTid. It is null here,
            // so flags must not hold CLONE_SETTLS.
            return ::clone(entry, stackTop, flags, argument, parentTid, nullptr, childTid);
          },
      .waitpid = ::waitpid,
      .mmap = ::mmap,
      .mprotect = ::mprotect,
      .sched_getaffinity = ::sched_getaffinity,
      .pageSize = [] { return static_cast<std::size_t>(::getauxval(AT_PAGESZ)); },
      .statfs = [](const char* path,
                   struct statfs* stats) { return raw(SYS_statfs, asLong(path), asLong(stats)); },
      .statx =
          [](int dirFd, const char* path, int flags, unsigned mask, struct statx* status) {
            return raw(SYS_statx, dirFd, asLong(path), flags, mask, asLong(status));
          },
      .futex =
          [](int* word, int operation, int value, const struct timespec* timeout, unsigned mask) {
            // The fifth argument, a second futex word, is unused; mask goes sixth, where the
            // bitset operations read it.
            return raw(SYS_futex, asLong(word), operation, value, asLong(timeout), 0,
                       static_cast<long>(mask));
          },
      .nanosleep = [](const struct timespec* duration) { return raw(SYS_nanosleep, asLong(duration), 0); },
      .kill = [](pid_t pid, int signal) { return raw(SYS_kill, pid, signal); },
      .closeRange = [](unsigned first, unsigned last,
                       int flags) { return raw(SYS_close_range, first, last, flags); },
      .prctl = [](int option,
                  unsigned long argument) { return raw(SYS_prctl, option, static_cast<long>(argument)); },
      .getppid = [] { return raw(SYS_getppid); },
  };
}

// Filled during static initialization, so another file's static initializer may run before it.
Syscalls syscalls = realSyscalls();

}  // namespace fshelper::sys
