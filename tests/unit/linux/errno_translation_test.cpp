// Every Linux error number lands on the text of its meaning.
#include "platform/linux/errno_translation.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <string>

namespace fshelper::sys {
namespace {

// The table is keyed by number, so codes that share one on Linux, such as EAGAIN and EWOULDBLOCK
// or EOPNOTSUPP and ENOTSUP, need a single entry; a second entry with the same key would be
// dropped silently, leaving the first text in force. The texts are not those of the C library on
// Linux: ENXIO reads "device not configured" here, where glibc says "No such device or address",
// so strerror cannot supply them. Adding a counterpart for a code means adding its entry here too,
// since a code without one is expected to show its number. Zero is not tried, as the loop starts
// at 1.
TEST(ErrnoTranslation, EveryLinuxCodeByMeaning) {
  // Codes with a counterpart, by name, and the text the tool shows for them.
  const std::map<int, std::string> expected = {
      {EPERM, "operation not permitted"},
      {ENOENT, "no such file or directory"},
      {ESRCH, "no such process"},
      {EINTR, "interrupted system call"},
      {EIO, "input/output error"},
      {ENXIO, "device not configured"},
      {E2BIG, "argument list too long"},
      {ENOEXEC, "exec format error"},
      {EBADF, "bad file descriptor"},
      {ECHILD, "no child processes"},
      {EAGAIN, "resource temporarily unavailable"},
      {ENOMEM, "cannot allocate memory"},
      {EACCES, "permission denied"},
      {EFAULT, "bad address"},
      {ENOTBLK, "block device required"},
      {EBUSY, "resource busy"},
      {EEXIST, "file exists"},
      {EXDEV, "cross-device link"},
      {ENODEV, "operation not supported by device"},
      {ENOTDIR, "not a directory"},
      {EISDIR, "is a directory"},
      {EINVAL, "invalid argument"},
      {ENFILE, "too many open files in system"},
      {EMFILE, "too many open files"},
      {ENOTTY, "inappropriate ioctl for device"},
      {ETXTBSY, "text file busy"},
      {EFBIG, "file too large"},
      {ENOSPC, "no space left on device"},
      {ESPIPE, "illegal seek"},
      {EROFS, "read-only file system"},
      {EMLINK, "too many links"},
      {EPIPE, "broken pipe"},
      {EDOM, "numerical argument out of domain"},
      {ERANGE, "result too large"},
      {EDEADLK, "resource deadlock avoided"},
      {ENAMETOOLONG, "file name too long"},
      {ENOLCK, "no locks available"},
      {ENOSYS, "function not implemented"},
      {ENOTEMPTY, "directory not empty"},
      {ELOOP, "too many levels of symbolic links"},
      {ENOMSG, "no message of desired type"},
      {EIDRM, "identifier removed"},
      {ENOSTR, "not a STREAM"},
      {ENODATA, "no message available on STREAM"},
      {ETIME, "STREAM ioctl timeout"},
      {ENOSR, "no STREAM resources"},
      {EREMOTE, "too many levels of remote in path"},
      {ENOLINK, "ENOLINK (Reserved)"},
      {EPROTO, "protocol error"},
      {EMULTIHOP, "EMULTIHOP (Reserved)"},
      {EBADMSG, "bad message"},
      {EOVERFLOW, "value too large to be stored in data type"},
      {EILSEQ, "illegal byte sequence"},
      {EUSERS, "too many users"},
      {ENOTSOCK, "socket operation on non-socket"},
      {EDESTADDRREQ, "destination address required"},
      {EMSGSIZE, "message too long"},
      {EPROTOTYPE, "protocol wrong type for socket"},
      {ENOPROTOOPT, "protocol not available"},
      {EPROTONOSUPPORT, "protocol not supported"},
      {ESOCKTNOSUPPORT, "socket type not supported"},
      {EOPNOTSUPP, "operation not supported"},
      {EPFNOSUPPORT, "protocol family not supported"},
      {EAFNOSUPPORT, "address family not supported by protocol family"},
      {EADDRINUSE, "address already in use"},
      {EADDRNOTAVAIL, "can't assign requested address"},
      {ENETDOWN, "network is down"},
      {ENETUNREACH, "network is unreachable"},
      {ENETRESET, "network dropped connection on reset"},
      {ECONNABORTED, "software caused connection abort"},
      {ECONNRESET, "connection reset by peer"},
      {ENOBUFS, "no buffer space available"},
      {EISCONN, "socket is already connected"},
      {ENOTCONN, "socket is not connected"},
      {ESHUTDOWN, "can't send after socket shutdown"},
      {ETOOMANYREFS, "too many references: can't splice"},
      {ETIMEDOUT, "operation timed out"},
      {ECONNREFUSED, "connection refused"},
      {EHOSTDOWN, "host is down"},
      {EHOSTUNREACH, "no route to host"},
      {EALREADY, "operation already in progress"},
      {EINPROGRESS, "operation now in progress"},
      {ESTALE, "stale NFS file handle"},
      {EDQUOT, "disc quota exceeded"},
      {ECANCELED, "operation canceled"},
      {EOWNERDEAD, "previous owner died"},
      {ENOTRECOVERABLE, "state not recoverable"},
  };
  // Every other Linux code up to the highest one shows its own number.
  for (int code = 1; code <= EHWPOISON; ++code) {
    // Looked up with find, which tells a missing code from a present one; the map is const, so
    // operator[] would not compile.
    const auto found = expected.find(code);
    // The result is dereferenced unchecked, so every number in the range has to yield an error,
    // even one that Linux leaves unassigned. Copying the text into a string at once means the
    // comparisons below do not depend on the returned error outliving this statement.
    const std::string text(sysErrorFromErrno(code)->text());
    if (found != expected.end()) {
      // EXPECT rather than ASSERT lets the loop go on, so one run lists every wrong code. The
      // number is added to the message because the text alone would not say which code was being
      // translated.
      EXPECT_EQ(text, found->second) << "Linux errno " << code;
    } else {
      // EHWPOISON itself takes this branch, having no entry above: where it is 133, as on x86, the
      // text must be exactly "errno 133".
      EXPECT_EQ(text, "errno " + std::to_string(code)) << "Linux errno " << code;
    }
  }
}

}  // namespace
}  // namespace fshelper::sys
