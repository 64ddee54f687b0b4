// The Linux backend of the process operations (platform/process.h) and of
// the file-system statistics (platform/file_systems.h).
#include <poll.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/file_systems.h"
#include "platform/linux/errno_translation.h"
#include "platform/linux/helper_process.h"
#include "platform/linux/known_stalls.h"
#include "platform/linux/local_file_systems.h"
#include "platform/linux/mount_table.h"
#include "platform/linux/path_stalls.h"
#include "platform/linux/run_deadline.h"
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

void prepareProcess() {
  // Every bound of the run counts from here.
  markRunStart();
  restoreBrokenPipeSignal();
}

Result<void> writeAll(int fd, std::string_view bytes) {
  if (const int error = writeFully(fd, bytes); error != 0) return fail(sysErrorFromErrno(error));
  return {};
}

void writeMessage(std::string_view text) { writeFully(kStandardError, text); }

void exitProcess(int status) {
  // A helper shares the tool's memory: the exit handlers would tear down
  // what the tool goes on using. It ends alone.
  if (insideHelper()) endHelper(status);
  endHelpers();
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

}  // namespace

Result<FsStats> fileSystemStats(std::string_view path) {
  // On a connection known to be stalled, asked, it would only time out and
  // leave one more helper stuck.
  const PathStalls known = stallsOnPaths(std::span(&path, 1));
  if (known.stall.state == KnownStall::State::kStalled) return fail(sysErrorFromErrno(ETIMEDOUT));
  const Result<Nanoseconds> deadline = runDeadline(kStatsTimeoutSeconds * kSecond);
  if (!deadline) return fail(deadline.error());
  // Without memory for a bounded request, none is made: the path may lead
  // to any file system, one whose server is gone among them.
  StatsSet* set = StatsSet::create(1);
  if (set == nullptr) return fail(sysErrorFromErrno(ENOMEM));
  (*set)[0].path = path;
  if (!known.targets.empty()) (*set)[0].waitsOn = known.targets[0];
  const Result<void> asked = set->ask({.perRequest = kStatsTimeoutSeconds * kSecond, .deadline = *deadline});
  if (!asked) return fail(asked.error());
  const StatsAnswer& answer = (*set)[0].answer;
  switch (answer.state()) {
    case StatsState::kAnswered:
      return statsOf(answer);
    case StatsState::kFailed:
      return fail(sysErrorFromErrno(answer.error));
    default:
      return fail(sysErrorFromErrno(ETIMEDOUT));
  }
}

Result<MountedFileSystems> mountedFileSystems() {
  Result<MountTable> table = readMountTable();
  if (!table) return fail(table.error());
  const Result<Nanoseconds> deadline = runDeadline(kListingBoundSeconds * kSecond);
  if (!deadline) return fail(deadline.error());
  const std::span<const MountRecord> records = table->records();
  std::vector<std::optional<FsStats>> stats(records.size());
  StatsSet* set = StatsSet::create(records.size());
  if (set == nullptr) {
    // Without memory for the bounded requests, the tool asks those that no
    // server can hold itself, as it does without helpers; the others are
    // listed as not answered.
    const std::vector<bool> askable = askableInTool(records);
    for (std::size_t i = 0; i < records.size(); ++i) {
      struct statfs answer {};
      if (askable[i] && statsInTool(records[i].mountPoint, answer) == 0) {
        // Linux counts blocks in units of the fragment size, not of f_bsize.
        stats[i] = FsStats{.blockSize = static_cast<std::uint64_t>(answer.f_frsize),
                           .totalBlocks = static_cast<std::uint64_t>(answer.f_blocks),
                           .availableBlocks = static_cast<std::uint64_t>(answer.f_bavail)};
      }
    }
    return MountedFileSystems{.table = std::move(*table), .stats = std::move(stats)};
  }
  const std::vector<FuseConnection> connections = fuseConnectionsOf(records);
  // None where that cannot be known: every request is then asked, each
  // bounded.
  const std::vector<FuseConnection> stalled =
      knownStalledConnections(connections).value_or(std::vector<FuseConnection>());
  for (std::size_t i = 0; i < records.size(); ++i) {
    StatsRequest& request = (*set)[i];
    request.path = records[i].mountPoint;
    if (connections.empty()) continue;
    request.waitsOn = WaitTarget::connection(connections[i]);
    // Asked, it would only leave one more helper stuck.
    if (std::ranges::find(stalled, connections[i]) != stalled.end()) {
      request.answer.giveUpBeforehand();
    }
  }
  // Which requests the tool may make itself is worked out only once a
  // helper is refused: a healthy run pays nothing for it.
  const auto markAskable = [records](StatsSet& asking) {
    const std::vector<bool> askable = askableInTool(records);
    for (std::size_t i = 0; i < askable.size(); ++i) asking[i].askableInTool = askable[i];
  };
  const Result<void> asked =
      set->ask({.perRequest = kListingTimeoutSeconds * kSecond, .deadline = *deadline}, markAskable);
  if (!asked) return fail(asked.error());
  for (std::size_t i = 0; i < records.size(); ++i) {
    const StatsAnswer& answer = (*set)[i].answer;
    if (answer.state() == StatsState::kAnswered) stats[i] = statsOf(answer);
  }
  return MountedFileSystems{.table = std::move(*table), .stats = std::move(stats)};
}

}  // namespace fshelper::sys
