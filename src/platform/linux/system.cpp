// The Linux backend of the process and file-system-statistics operations.
#include "platform/system.h"

#include <poll.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/linux/errno_translation.h"
#include "platform/linux/stats_requests.h"
#include "platform/linux/syscalls.h"

namespace fshelper::sys {

void prepareProcess() {
  // A parent may have ignored or blocked SIGPIPE; either would turn a closed
  // pipe into a silent EPIPE instead of the end the caller expects.
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(SIGPIPE, &action, nullptr);
  sigset_t pipeOnly;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  sigprocmask(SIG_UNBLOCK, &pipeOnly, nullptr);
}

namespace {

// Waits until fd takes more bytes; false when that cannot be known.
bool awaitRoom(int fd) {
  pollfd target{.fd = fd, .events = POLLOUT, .revents = 0};
  for (;;) {
    if (syscalls.poll(&target, 1, -1) >= 0) return true;
    if (errno != EINTR) return false;
  }
}

}  // namespace

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = syscalls.write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      // The caller may hand over a stream in non-blocking mode; its reader
      // is only slow, and what was not written would be lost.
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && awaitRoom(fd)) continue;
      return;
    }
    if (written == 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

void exitProcess(int status) { std::exit(status); }

namespace {

FsStats statsOf(const StatsAnswer& answer) {
  return FsStats{
      .blockSize = answer.fragmentSize,
      .totalBlocks = answer.totalBlocks,
      .availableBlocks = answer.availableBlocks,
  };
}

// The request in the process itself, for when there is no memory for the
// bounded one.
Result<FsStats> unboundedStats(const char* path) {
  struct statfs stats;
  std::memset(&stats, 0, sizeof stats);
  if (syscalls.statfs(path, &stats) != 0) return fail(sysErrorFromErrno(errno));
  // Linux counts blocks in units of the fragment size, not of f_bsize.
  return FsStats{
      .blockSize = static_cast<std::uint64_t>(stats.f_frsize),
      .totalBlocks = static_cast<std::uint64_t>(stats.f_blocks),
      .availableBlocks = static_cast<std::uint64_t>(stats.f_bavail),
  };
}

}  // namespace

Result<FsStats> fileSystemStats(const char* path) {
  const std::string_view paths[] = {path};
  const StatsAnswer* answers = askStats(paths, {.perRequest = kStatsTimeoutSeconds * kSecond,
                                                .afterFirstStall = kStatsTimeoutSeconds * kSecond});
  if (answers == nullptr) return unboundedStats(path);
  switch (answers->state) {
    case StatsState::kAnswered:
      return statsOf(*answers);
    case StatsState::kFailed:
      return fail(sysErrorFromErrno(answers->error));
    default:
      return fail(sysErrorFromErrno(ETIMEDOUT));
  }
}

void fileSystemStatsOfEach(std::span<const std::string_view> paths,
                           std::span<std::optional<FsStats>> answers) {
  const StatsAnswer* asked = askStats(paths, {.perRequest = kListingTimeoutSeconds * kSecond,
                                              .afterFirstStall = kListingStallSeconds * kSecond});
  for (std::size_t i = 0; i < paths.size() && i < answers.size(); ++i) {
    if (asked == nullptr) {
      // Without memory for the bounded requests, they are made here, as
      // they would be without helpers.
      if (paths[i].find('\0') != std::string_view::npos) continue;
      const std::string path(paths[i]);
      if (const Result<FsStats> stats = unboundedStats(path.c_str())) answers[i] = *stats;
    } else if (asked[i].state == StatsState::kAnswered) {
      answers[i] = statsOf(asked[i]);
    }
  }
}

}  // namespace fshelper::sys
