// The Linux backend of the process operations (platform/process.h) and of
// the file-system statistics (platform/file_systems.h).
#include <poll.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "platform/file_systems.h"
#include "platform/linux/errno_translation.h"
#include "platform/linux/helper_process.h"
#include "platform/linux/mount_table.h"
#include "platform/linux/stats_requests.h"
#include "platform/linux/syscalls.h"
#include "platform/process.h"

namespace fshelper::sys {

namespace {

// Gives SIGPIPE its default action and unblocks it. A parent may have
// ignored or blocked it; either would turn a closed pipe into a silent
// EPIPE instead of the end the caller expects.
void restoreBrokenPipeSignal() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  syscalls.sigaction(SIGPIPE, &action, nullptr);
  sigset_t pipeOnly;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  syscalls.sigprocmask(SIG_UNBLOCK, &pipeOnly, nullptr);
}

// Waits until fd takes more bytes; 0, or the error number of the wait.
int awaitRoom(int fd) {
  pollfd target{.fd = fd, .events = POLLOUT, .revents = 0};
  for (;;) {
    if (syscalls.poll(&target, 1, -1) >= 0) return 0;
    if (errno != EINTR) return errno;
  }
}

// Writes all of bytes; 0, or the error number of the write that failed.
int writeFully(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = syscalls.write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      const int error = errno;
      if (error == EINTR) continue;
      // The caller may hand over a stream in non-blocking mode; its reader
      // is only slow, and what was not written would be lost.
      if (error == EAGAIN || error == EWOULDBLOCK) {
        if (const int waitError = awaitRoom(fd); waitError != 0) return waitError;
        continue;
      }
      if (error == EPIPE) {
        // The signal did not end the process, so setting it up at start
        // failed: once more, and this time send it too. Should even that
        // fail, the broken pipe is reported as any other failure.
        restoreBrokenPipeSignal();
        syscalls.raise(SIGPIPE);
      }
      return error;
    }
    // Nothing taken and no reason given: the bytes are not delivered.
    if (written == 0) return EIO;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

}  // namespace

void prepareProcess() { restoreBrokenPipeSignal(); }

Result<void> writeAll(int fd, std::string_view bytes) {
  if (const int error = writeFully(fd, bytes); error != 0) return fail(sysErrorFromErrno(error));
  return {};
}

void writeMessage(std::string_view text) { writeFully(kStandardError, text); }

void exitProcess(int status) {
  // A helper shares the tool's memory: the exit handlers would tear down
  // what the tool goes on using. It ends alone.
  if (insideHelper()) endHelper(status);
  std::exit(status);
}

std::uint32_t realUserId() { return static_cast<std::uint32_t>(::getuid()); }

std::uint32_t realGroupId() { return static_cast<std::uint32_t>(::getgid()); }

std::uint32_t effectiveUserId() { return static_cast<std::uint32_t>(::geteuid()); }

std::string_view environmentVariable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string_view(value) : std::string_view();
}

namespace {

FsStats statsOf(const StatsAnswer& answer) {
  return FsStats{
      .blockSize = answer.fragmentSize,
      .totalBlocks = answer.totalBlocks,
      .availableBlocks = answer.availableBlocks,
  };
}

// The request in the process itself, for when there is no memory for the
// bounded one; so it allocates nothing. The checks are those of the
// bounded requests.
Result<FsStats> unboundedStats(std::string_view path) {
  // The system reads a path up to its first NUL; a path holding one would
  // silently name another object.
  if (path.find('\0') != std::string_view::npos) return fail(sysErrorFromErrno(EINVAL));
  char terminated[PATH_MAX];
  if (path.size() >= sizeof terminated) return fail(sysErrorFromErrno(ENAMETOOLONG));
  path.copy(terminated, path.size());
  terminated[path.size()] = '\0';
  struct statfs stats;
  std::memset(&stats, 0, sizeof stats);
  if (syscalls.statfs(terminated, &stats) != 0) return fail(sysErrorFromErrno(errno));
  // Linux counts blocks in units of the fragment size, not of f_bsize.
  return FsStats{
      .blockSize = static_cast<std::uint64_t>(stats.f_frsize),
      .totalBlocks = static_cast<std::uint64_t>(stats.f_blocks),
      .availableBlocks = static_cast<std::uint64_t>(stats.f_bavail),
  };
}

}  // namespace

Result<FsStats> fileSystemStats(std::string_view path) {
  StatsRequests requests(
      {.perRequest = kStatsTimeoutSeconds * kSecond, .afterFirstStall = kStatsTimeoutSeconds * kSecond});
  if (!requests.add(path)) return unboundedStats(path);
  requests.finish();
  const StatsAnswer& answer = requests.answers()[0];
  switch (answer.state) {
    case StatsState::kAnswered:
      return statsOf(answer);
    case StatsState::kFailed:
      return fail(sysErrorFromErrno(answer.error));
    default:
      return fail(sysErrorFromErrno(ETIMEDOUT));
  }
}

namespace {

// The listing's requests, handed over as the table is read.
struct ListingRequests {
  StatsRequests& set;
  // The table is listed as it was before any request that can change it:
  // a request at an automount trigger mounts the file system it stands
  // for, which a table still being read could then show. From the first
  // such mount point on, requests wait for the whole table.
  bool holding = false;
};

void requestSizes(void* context, std::span<const MountRecord> records) {
  auto& requests = *static_cast<ListingRequests*>(context);
  for (const MountRecord& record : records) {
    if (!requests.holding && record.typeName == "autofs") {
      requests.set.publish();
      requests.holding = true;
    }
    if (!requests.set.add(record.mountPoint)) break;
  }
  if (!requests.holding) requests.set.publish();
}

}  // namespace

Result<MountedFileSystems> mountedFileSystems() {
  StatsRequests set(
      {.perRequest = kListingTimeoutSeconds * kSecond, .afterFirstStall = kListingStallSeconds * kSecond});
  ListingRequests requests{.set = set};
  Result<MountTable> table = readMountTable({.onRecords = requestSizes, .context = &requests});
  if (!table) {
    set.abandon();
    return fail(table.error());
  }
  set.finish();
  return MountedFileSystems(std::move(*table), set.answers().batch());
}

std::optional<FsStats> MountStats::operator[](std::size_t index) const {
  const StatsAnswers answers(static_cast<const StatsBatch*>(answers_));
  if (index >= answers.size()) {
    // Without memory for the bounded request, it is made here, as it
    // would be without helpers.
    const Result<FsStats> stats = unboundedStats(records_[index].mountPoint);
    return stats ? std::optional<FsStats>(*stats) : std::nullopt;
  }
  const StatsAnswer& answer = answers[static_cast<std::uint32_t>(index)];
  if (answer.state != StatsState::kAnswered) return std::nullopt;
  return statsOf(answer);
}

}  // namespace fshelper::sys
