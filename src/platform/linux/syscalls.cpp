#include "platform/linux/syscalls.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <linux/openat2.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>

#include "platform/linux/raw_syscall.h"

namespace fshelper::sys {

namespace {

// Since Linux 6.5, 6.12 and 6.8; the C library's headers may not name them.
constexpr int kHandleFid = 0x200;
constexpr int kHandleUniqueMountId = 0x001;
#ifdef SYS_statmount
constexpr long kSysStatmount = SYS_statmount;
#else
constexpr long kSysStatmount = 457;
#endif
constexpr std::uint64_t kStatmountSuperBlock = 0x1;

}  // namespace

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
      .openat2 =
          [](int dirFd, const char* path, int flags, std::uint64_t resolve) {
            open_how how{.flags = static_cast<std::uint64_t>(flags), .mode = 0, .resolve = resolve};
            return static_cast<int>(::syscall(SYS_openat2, dirFd, path, &how, sizeof how));
          },
      .uniqueMountIdOf =
          [](int fd, std::uint64_t* mountId) {
            // An empty handle: only the number is wanted, and it comes back
            // with EOVERFLOW. Asked for as a mere identifier, so that file
            // systems that cannot be exported answer too.
            file_handle handle;
            handle.handle_bytes = 0;
            handle.handle_type = 0;
            if (::name_to_handle_at(fd, "", &handle, reinterpret_cast<int*>(mountId),
                                    AT_EMPTY_PATH | kHandleFid | kHandleUniqueMountId) == 0) {
              return 0;
            }
            return errno == EOVERFLOW ? 0 : -1;
          },
      .superMagicOf =
          [](std::uint64_t mountId, std::uint64_t* magic) {
            // The request's first version, and the reply's fixed part: its
            // mask at byte 8 and the magic number at byte 24.
            struct {
              std::uint32_t size;
              std::uint32_t spare;
              std::uint64_t mountId;
              std::uint64_t wanted;
            } request{.size = 24, .spare = 0, .mountId = mountId, .wanted = kStatmountSuperBlock};
            std::array<std::uint64_t, 64> reply{};
            if (::syscall(kSysStatmount, &request, reply.data(), sizeof reply, 0) != 0) return -1;
            if ((reply[1] & kStatmountSuperBlock) == 0) {
              errno = ENODATA;
              return -1;
            }
            *magic = reply[3];
            return 0;
          },
      .fstatfs = ::fstatfs,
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
