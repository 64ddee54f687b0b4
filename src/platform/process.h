// The seam between the tool and the operating system.
//
// Everything the commands need of the system is declared here, in the tool's
// own vocabulary; one backend folder per platform implements it and CMake
// picks the folder. A backend wraps each system call once, repeats it on
// EINTR where the tool's behaviour asks for that, and turns the platform's
// error number into a SysError right after the call. Nothing above this
// layer sees errno.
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

// Statistics of the file system that holds a path, in units of blockSize.
struct FsStats {
  std::uint64_t blockSize;
  std::uint64_t totalBlocks;
  // Free blocks that an unprivileged user may allocate.
  std::uint64_t availableBlocks;
};

// path is NUL-terminated and holds no other NUL. Not repeated on EINTR.
[[nodiscard]] Result<FsStats> fileSystemStats(const char* path);

}  // namespace fshelper::sys
