/*
 * Turns error numbers into error values with a readable text. make() goes through sysErrorText(),
 * which looks the number up in kSysErrorTexts and falls back on numberText(); makeUnmapped() goes
 * to numberText() directly. The table is indexed by position and follows the macOS numbering, so a
 * Linux errno has to be translated before it reaches make(): an untranslated 11, "try again" on
 * Linux, would read "resource deadlock avoided". The number is not passed on as such, so the error
 * gets only the text and the place.
 */
#include "errors/sys_error.h"

#include <array>
#include <charconv>

namespace fshelper {

namespace {

// Texts indexed by error number; entry 0 is empty on purpose.
constexpr std::array<std::string_view, 106> kSysErrorTexts = {
    "",
    "operation not permitted",                          // 1
    "no such file or directory",                        // 2
    "no such process",                                  // 3
    "interrupted system call",                          // 4
    "input/output error",                               // 5
    "device not configured",                            // 6
    "argument list too long",                           // 7
    "exec format error",                                // 8
    "bad file descriptor",                              // 9
    "no child processes",                               // 10
    "resource deadlock avoided",                        // 11
    "cannot allocate memory",                           // 12
    "permission denied",                                // 13
    "bad address",                                      // 14
    "block device required",                            // 15
    "resource busy",                                    // 16
    "file exists",                                      // 17
    "cross-device link",                                // 18
    "operation not supported by device",                // 19
    "not a directory",                                  // 20
    "is a directory",                                   // 21
    "invalid argument",                                 // 22
    "too many open files in system",                    // 23
    "too many open files",                              // 24
    "inappropriate ioctl for device",                   // 25
    "text file busy",                                   // 26
    "file too large",                                   // 27
    "no space left on device",                          // 28
    "illegal seek",                                     // 29
    "read-only file system",                            // 30
    "too many links",                                   // 31
    "broken pipe",                                      // 32
    "numerical argument out of domain",                 // 33
    "result too large",                                 // 34
    "resource temporarily unavailable",                 // 35
    "operation now in progress",                        // 36
    "operation already in progress",                    // 37
    "socket operation on non-socket",                   // 38
    "destination address required",                     // 39
    "message too long",                                 // 40
    "protocol wrong type for socket",                   // 41
    "protocol not available",                           // 42
    "protocol not supported",                           // 43
    "socket type not supported",                        // 44
    "operation not supported",                          // 45
    "protocol family not supported",                    // 46
    "address family not supported by protocol family",  // 47
    "address already in use",                           // 48
    "can't assign requested address",                   // 49
    "network is down",                                  // 50
    "network is unreachable",                           // 51
    "network dropped connection on reset",              // 52
    "software caused connection abort",                 // 53
    "connection reset by peer",                         // 54
    "no buffer space available",                        // 55
    "socket is already connected",                      // 56
    "socket is not connected",                          // 57
    "can't send after socket shutdown",                 // 58
    "too many references: can't splice",                // 59
    "operation timed out",                              // 60
    "connection refused",                               // 61
    "too many levels of symbolic links",                // 62
    "file name too long",                               // 63
    "host is down",                                     // 64
    "no route to host",                                 // 65
    "directory not empty",                              // 66
    "too many processes",                               // 67
    "too many users",                                   // 68
    "disc quota exceeded",                              // 69
    "stale NFS file handle",                            // 70
    "too many levels of remote in path",                // 71
    "RPC struct is bad",                                // 72
    "RPC version wrong",                                // 73
    "RPC prog. not avail",                              // 74
    "program version wrong",                            // 75
    "bad procedure for program",                        // 76
    "no locks available",                               // 77
    "function not implemented",                         // 78
    "inappropriate file type or format",                // 79
    "authentication error",                             // 80
    "need authenticator",                               // 81
    "device power is off",                              // 82
    "device error",                                     // 83
    "value too large to be stored in data type",        // 84
    "bad executable (or shared library)",               // 85
    "bad CPU type in executable",                       // 86
    "shared library version mismatch",                  // 87
    "malformed Mach-o file",                            // 88
    "operation canceled",                               // 89
    "identifier removed",                               // 90
    "no message of desired type",                       // 91
    "illegal byte sequence",                            // 92
    "attribute not found",                              // 93
    "bad message",                                      // 94
    "EMULTIHOP (Reserved)",                             // 95
    "no message available on STREAM",                   // 96
    "ENOLINK (Reserved)",                               // 97
    "no STREAM resources",                              // 98
    "not a STREAM",                                     // 99
    "protocol error",                                   // 100
    "STREAM ioctl timeout",                             // 101
    "operation not supported on socket",                // 102
    "policy not found",                                 // 103
    "state not recoverable",                            // 104
    "previous owner died",                              // 105
};

}  // namespace

namespace {

// "errno N", for a code that has no text.
std::string numberText(unsigned long code) {
  // An unsigned long of 64 bits has at most 20 decimal digits, so 24 characters are enough and the
  // conversion cannot run out of room. That is why only the end pointer is taken from the result
  // and its error code is not looked at.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, code).ptr;
  // to_chars() writes no terminating zero, so the digits are appended as a range up to end.
  // Appending the array as a C string would read past them.
  return std::string("errno ").append(digits, end);
}

}  // namespace

// Gives a text that is never empty, for any code. 2 gives "no such file or directory" and 105, the
// last entry, "previous owner died". 106 lies past the table and gives "errno 106", and 0 gives
// "errno 0" because its entry is empty. A new entry must go at the index equal to its number,
// since a line inserted or dropped in the middle would shift every text after it.
std::string sysErrorText(unsigned long code) {
  // The size test has to come first: it guards the index in the second test. The code is unsigned,
  // so a negative number converted by a caller becomes a huge value, fails this test and is shown
  // as that large number.
  if (code < kSysErrorTexts.size() && !kSysErrorTexts[code].empty()) return std::string(kSysErrorTexts[code]);
  return numberText(code);
}

// The code is expected in the table's numbering. It is not checked here, and no code makes the
// call fail: one without a text still gives a valid error, worded "errno N". Success has no
// special treatment either, so callers must call this only after a failure.
ErrorRef SysError::make(unsigned long code, std::source_location where) {
  return std::make_shared<SysError>(sysErrorText(code), where);
}

// For a native code that has no counterpart in the table's numbering. It skips the lookup on
// purpose, because the same number may mean something else there: 35 gives "errno 35" here, while
// make() would answer "resource temporarily unavailable". Sending such codes through make() would
// therefore put a plausible but false text into the failure line.
ErrorRef SysError::makeUnmapped(unsigned long nativeCode, std::source_location where) {
  return std::make_shared<SysError>(numberText(nativeCode), where);
}

}  // namespace fshelper
