// The seam to the operating system for the process itself: its start-up
// state, writes to standard output and standard error, its exit, its user
// and group ids and its environment. src/platform/README.md says what a
// backend implements and how the build picks one.
#pragma once

#include <cstdint>
#include <string_view>

#include "errors/error.h"

namespace fshelper::sys {

inline constexpr int kStandardOutput = 1;
inline constexpr int kStandardError = 2;

// Puts the process into the state the tool relies on, whatever the parent
// left: a write to a pipe without a reader ends the process by SIGPIPE.
void prepareProcess();

// Writes all of bytes, continuing after partial writes and interruptions,
// and waiting for room when fd is in non-blocking mode. A pipe without a
// reader ends the process by SIGPIPE, even when prepareProcess could not set
// that up. Any other failure comes back as a SysError; what was written
// before it stays written.
[[nodiscard]] Result<void> writeAll(int fd, std::string_view bytes);

// Writes text for a person to standard error as writeAll does, but drops a
// failure: nobody is left to tell. Allocates nothing, so it also serves
// when memory has run out.
void writeMessage(std::string_view text);

[[noreturn]] void exitProcess(int status);

std::uint32_t realUserId();
std::uint32_t realGroupId();
std::uint32_t effectiveUserId();

// The value of an environment variable; empty when it is not set.
std::string_view environmentVariable(const char* name);

}  // namespace fshelper::sys
