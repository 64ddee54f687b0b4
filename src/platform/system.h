// The seam between the tool and the operating system.
//
// Everything the commands need of the system is declared here, in the tool's
// own vocabulary; one backend folder per platform implements it and CMake
// picks the folder. A backend wraps each system call once, repeats it on
// EINTR where the tool's behaviour asks for that, and turns the platform's
// error number into a SysError right after the call. Nothing above this
// layer sees errno.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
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

// A file system whose server has stopped answering (a dead network share)
// would keep a statistics request waiting for ever, beyond the reach of any
// signal, and the run with it. Requests are therefore bounded: the process
// gives one up after these times and goes on; what the system does with the
// request given up is its own affair (docs/RELIABILITY.md).
//
// One request of fileSystemStats.
inline constexpr int kStatsTimeoutSeconds = 5;
// One request of mountStats; and once one has been given up,
// every request still unanswered kListingStallSeconds after that one began.
inline constexpr int kListingTimeoutSeconds = 2;
inline constexpr int kListingStallSeconds = 5;

// path is NUL-terminated and holds no other NUL. Not repeated on EINTR.
// Fails with ETIMEDOUT ("operation timed out") when the file system has not
// answered within kStatsTimeoutSeconds.
[[nodiscard]] Result<FsStats> fileSystemStats(const char* path);

class MountTable;

// The statistics of the file system at each mount point of a table, asked
// by mountStats. The requests may run at once and in any order; each is
// bounded as above, and a mount point holding a NUL byte fails without a
// request.
class MountStats {
 public:
  // For the record at index; empty where the request failed or was given up.
  [[nodiscard]] std::optional<FsStats> operator[](std::size_t index) const;

 private:
  friend MountStats mountStats(const MountTable& table);
  MountStats(const MountTable& table, const void* answers) : table_(&table), answers_(answers) {}
  const MountTable* table_;
  // The backend's answers; null when it had no memory for them, and then
  // each request is made, unbounded, when its answer is read.
  const void* answers_;
};

[[nodiscard]] MountStats mountStats(const MountTable& table);

}  // namespace fshelper::sys
