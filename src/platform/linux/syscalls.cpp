#include "platform/linux/syscalls.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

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
  };
}

Syscalls syscalls = realSyscalls();

}  // namespace fshelper::sys
