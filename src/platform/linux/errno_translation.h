// Linux error numbers in the tool's numbering.
//
// The error texts are indexed by BSD numbers. Linux agrees with them below
// 35 except for 11, and numbers everything else its own way, so each Linux
// code is mapped by its meaning; a code with no counterpart keeps its own
// number and is shown as "errno N".
#pragma once

#include <optional>

#include "errors/error.h"

namespace fshelper::sys {

// The table's code for a Linux errno, or nothing when there is no counterpart.
std::optional<unsigned long> translateErrno(int linuxErrno);

// The SysError for a Linux errno.
ErrorRef sysErrorFromErrno(int linuxErrno, std::source_location where = std::source_location::current());

}  // namespace fshelper::sys
