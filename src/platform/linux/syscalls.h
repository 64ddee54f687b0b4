// The raw system calls of the Linux backend, reached through one table.
//
// The backend's wrappers call these entries and nothing else, so that unit
// tests can replace an entry to inject a failure (an interruption, a short
// write, an error number, a call that never comes back) and check how the
// wrapper reacts. The release binary is static, so interposing through the
// dynamic linker is no option.
#pragma once

#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>
#include <time.h>

#include <cstddef>

namespace fshelper::sys {

struct Syscalls {
  // The C library's convention: -1 and errno.
  ssize_t (*write)(int fd, const void* bytes, size_t count);
  int (*poll)(struct pollfd* fds, nfds_t count, int timeout);
  int (*sigaction)(int signal, const struct sigaction* action, struct sigaction* previous);
  int (*sigprocmask)(int how, const sigset_t* set, sigset_t* previous);
  int (*raise)(int signal);
  ssize_t (*read)(int fd, void* buffer, size_t count);
  int (*open)(const char* path, int flags, mode_t mode);
  int (*close)(int fd);
  int (*openat)(int dirFd, const char* name, int flags, mode_t mode);
  int (*mkdirat)(int dirFd, const char* name, mode_t mode);
  int (*fstatat)(int fd, const char* name, struct stat* status, int flags);
  ssize_t (*readlinkat)(int fd, const char* name, char* buffer, size_t size);
  int (*fchownat)(int dirFd, const char* path, uid_t owner, gid_t group, int flags);
  ssize_t (*fgetxattr)(int fd, const char* name, void* value, size_t size);
  int (*fstatfs)(int fd, struct statfs* stats);
  ssize_t (*getdents64)(int fd, void* buffer, size_t size);
  int (*clock_gettime)(clockid_t clock, struct timespec* time);

  // The helper processes (helper_process.h). parentTid and childTid are
  // the words of CLONE_PARENT_SETTID and CLONE_CHILD_CLEARTID; without
  // CLONE_VM in flags, the new process runs on stackTop in its own copy of
  // the memory.
  int (*clone)(int (*entry)(void*), void* stackTop, int flags, void* argument, pid_t* parentTid,
               pid_t* childTid);
  pid_t (*waitpid)(pid_t pid, int* status, int options);
  void* (*mmap)(void* address, size_t length, int protection, int flags, int fd, off_t offset);
  int (*mprotect)(void* address, size_t length, int protection);
  int (*sched_getaffinity)(pid_t pid, size_t size, cpu_set_t* set);
  std::size_t (*pageSize)();

  // Raw: the result, or -errno, and errno left alone. What a helper calls
  // while the tool goes on, and what the tool calls while a helper may be
  // using errno (helper_process.h).
  long (*statfs)(const char* path, struct statfs* stats);
  long (*statx)(int dirFd, const char* path, int flags, unsigned mask, struct statx* status);
  long (*futex)(int* word, int operation, int value, const struct timespec* timeout, unsigned mask);
  long (*nanosleep)(const struct timespec* duration);
  long (*kill)(pid_t pid, int signal);
  long (*closeRange)(unsigned first, unsigned last, int flags);
  long (*prctl)(int option, unsigned long argument);
  long (*getppid)();
};

// The table in use; it starts with the system's own calls.
extern Syscalls syscalls;

// The system's own calls, for restoring the table.
Syscalls realSyscalls();

}  // namespace fshelper::sys
