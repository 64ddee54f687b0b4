#include "platform/linux/errno_translation.h"

#include <cerrno>
#include <utility>

#include "errors/sys_error.h"

namespace fshelper::sys {

namespace {

// Linux codes from 35 on (and EAGAIN), by name, with the number the error
// texts use for the same meaning.
constexpr std::pair<int, unsigned long> kByMeaning[] = {
    {EAGAIN, 35},
    {EDEADLK, 11},
    {EINPROGRESS, 36},
    {EALREADY, 37},
    {ENOTSOCK, 38},
    {EDESTADDRREQ, 39},
    {EMSGSIZE, 40},
    {EPROTOTYPE, 41},
    {ENOPROTOOPT, 42},
    {EPROTONOSUPPORT, 43},
    {ESOCKTNOSUPPORT, 44},
    // Linux has one code for ENOTSUP and EOPNOTSUPP; it describes it as
    // "operation not supported", which is ENOTSUP's meaning.
    {EOPNOTSUPP, 45},
    {EPFNOSUPPORT, 46},
    {EAFNOSUPPORT, 47},
    {EADDRINUSE, 48},
    {EADDRNOTAVAIL, 49},
    {ENETDOWN, 50},
    {ENETUNREACH, 51},
    {ENETRESET, 52},
    {ECONNABORTED, 53},
    {ECONNRESET, 54},
    {ENOBUFS, 55},
    {EISCONN, 56},
    {ENOTCONN, 57},
    {ESHUTDOWN, 58},
    {ETOOMANYREFS, 59},
    {ETIMEDOUT, 60},
    {ECONNREFUSED, 61},
    {ELOOP, 62},
    {ENAMETOOLONG, 63},
    {EHOSTDOWN, 64},
    {EHOSTUNREACH, 65},
    {ENOTEMPTY, 66},
    {EUSERS, 68},
    {EDQUOT, 69},
    {ESTALE, 70},
    {EREMOTE, 71},
    {ENOLCK, 77},
    {ENOSYS, 78},
    {EOVERFLOW, 84},
    {ECANCELED, 89},
    {EIDRM, 90},
    {ENOMSG, 91},
    {EILSEQ, 92},
    {EBADMSG, 94},
    {EMULTIHOP, 95},
    {ENODATA, 96},
    {ENOLINK, 97},
    {ENOSR, 98},
    {ENOSTR, 99},
    {EPROTO, 100},
    {ETIME, 101},
    {ENOTRECOVERABLE, 104},
    {EOWNERDEAD, 105},
};

}  // namespace

std::optional<unsigned long> translateErrno(int linuxErrno) {
  if (linuxErrno >= 1 && linuxErrno <= 34 && linuxErrno != EAGAIN)
    return static_cast<unsigned long>(linuxErrno);
  for (const auto& [linuxCode, code] : kByMeaning) {
    if (linuxCode == linuxErrno) return code;
  }
  return std::nullopt;
}

ErrorRef sysErrorFromErrno(int linuxErrno, std::source_location where) {
  if (const auto code = translateErrno(linuxErrno)) return SysError::make(*code, where);
  return SysError::makeUnmapped(static_cast<unsigned long>(linuxErrno), where);
}

}  // namespace fshelper::sys
