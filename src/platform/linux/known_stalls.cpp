#include "platform/linux/known_stalls.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/files.h"
#include "platform/linux/syscalls.h"

namespace fshelper::sys {

namespace {

constexpr std::string_view kNamePrefix = "fshelper@";
constexpr std::size_t kLongestName = 15;

bool isFuse(const MountRecord& record) {
  return record.typeName == "fuse" || record.typeName == "fuseblk" || record.typeName.starts_with("fuse.");
}

// The connection's number: its device number as the kernel writes it.
FuseConnection connectionOf(const MountRecord& record) {
  return record.deviceMajor << 20 | record.deviceMinor;
}

// Whether a request for path walks through the mount point `above`.
bool walksThrough(std::string_view path, std::string_view above) {
  if (above == "/") return path.starts_with('/');
  return path.starts_with(above) && path.size() > above.size() && path[above.size()] == '/';
}

// Up to buffer's size of the file at path, read through the table; empty
// when it cannot be read.
std::string_view readSmallFile(const char* path, std::span<char> buffer) {
  const int fd = syscalls.open(path, O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return {};
  const FileHandle file(fd);
  const ssize_t count = syscalls.read(fd, buffer.data(), buffer.size());
  return count > 0 ? std::string_view(buffer.data(), static_cast<std::size_t>(count)) : std::string_view();
}

// Up to buffer's size of the file name + leaf under the directory at dirFd,
// read through the table; empty when it cannot be read.
std::string_view readSmallFileAt(int dirFd, std::string_view name, std::string_view leaf,
                                 std::span<char> buffer) {
  char path[64];
  if (name.size() + leaf.size() >= sizeof path) return {};
  name.copy(path, name.size());
  leaf.copy(path + name.size(), leaf.size());
  path[name.size() + leaf.size()] = '\0';
  const int fd = syscalls.openat(dirFd, path, O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return {};
  const FileHandle file(fd);
  const ssize_t count = syscalls.read(fd, buffer.data(), buffer.size());
  return count > 0 ? std::string_view(buffer.data(), static_cast<std::size_t>(count)) : std::string_view();
}

// The count of the connection's waiting requests; none where fusectl is
// not mounted.
std::optional<unsigned long> waitingRequests(FuseConnection connection) {
  const std::string path = "/sys/fs/fuse/connections/" + std::to_string(connection) + "/waiting";
  char buffer[32];
  const std::string_view text = readSmallFile(path.c_str(), buffer);
  unsigned long waiting = 0;
  if (std::from_chars(text.data(), text.data() + text.size(), waiting).ec != std::errc()) return std::nullopt;
  return waiting;
}

struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

std::optional<FileIdentity> executableOf(const std::string& process) {
  struct stat status {};
  if (syscalls.fstatat(AT_FDCWD, ("/proc/" + process + "/exe").c_str(), &status, 0) != 0) return std::nullopt;
  return FileIdentity{.device = status.st_dev, .inode = status.st_ino};
}

// The names of our helpers that were given up and still wait in the kernel.
std::vector<std::string> helpersLeftWaiting() {
  std::vector<std::string> names;
  const std::optional<FileIdentity> ours = executableOf("self");
  if (!ours) return names;
  const auto realUser = static_cast<std::uint32_t>(getuid());
  const auto effectiveUser = static_cast<std::uint32_t>(geteuid());
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return names;
  const int procFd = dirfd(proc);
  while (const dirent* entry = readdir(proc)) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    const std::string_view process = entry->d_name;
    // The name first, which costs the kernel least: most processes end
    // there.
    char nameBuffer[32];
    if (!readSmallFileAt(procFd, process, "/comm", nameBuffer).starts_with(kNamePrefix)) continue;
    char statBuffer[128];
    const std::optional<ProcessNameAndState> stat =
        parseProcessStat(readSmallFileAt(procFd, process, "/stat", statBuffer));
    if (!stat || !stat->name.starts_with(kNamePrefix) || stat->state != 'D') continue;
    char statusBuffer[4096];
    if (!killedProcessOfUser(readSmallFileAt(procFd, process, "/status", statusBuffer), realUser,
                             effectiveUser)) {
      continue;
    }
    if (executableOf(std::string(process)) != ours) continue;
    names.emplace_back(stat->name);
  }
  closedir(proc);
  return names;
}

// The value of a "Key:\tvalue" line of /proc/PID/status; empty when none.
std::string_view statusField(std::string_view status, std::string_view key) {
  for (std::size_t at = 0; at < status.size();) {
    const std::size_t end = std::min(status.find('\n', at), status.size());
    const std::string_view line = status.substr(at, end - at);
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
      std::string_view value = line.substr(key.size() + 1);
      while (value.starts_with('\t') || value.starts_with(' ')) value.remove_prefix(1);
      return value;
    }
    at = end + 1;
  }
  return {};
}

// Whether a signal mask as status writes it (hexadecimal, signal 1 in the
// lowest bit) holds SIGKILL.
bool holdsKill(std::string_view mask) {
  // Signal 9 is bit 8: the third digit from the end.
  if (mask.size() < 3) return false;
  const char digit = mask[mask.size() - 3];
  const int nibble = digit >= 'a' ? digit - 'a' + 10 : digit >= 'A' ? digit - 'A' + 10 : digit - '0';
  return (nibble & 1) != 0;
}

}  // namespace

std::vector<FuseConnection> fuseConnectionsOf(std::span<const MountRecord> records) {
  std::vector<const MountRecord*> fuse;
  for (const MountRecord& record : records) {
    if (isFuse(record)) fuse.push_back(&record);
  }
  if (fuse.empty()) return {};
  std::vector<FuseConnection> connections(records.size(), 0);
  for (std::size_t i = 0; i < records.size(); ++i) {
    const MountRecord& record = records[i];
    std::size_t nearest = 0;
    for (const MountRecord* above : fuse) {
      // One mounted on the same point hides the file system below it.
      const bool reached = above == &record || (above->mountPoint.size() > nearest &&
                                                walksThrough(record.mountPoint, above->mountPoint));
      if (!reached) continue;
      connections[i] = connectionOf(*above);
      nearest = above->mountPoint.size();
      if (above == &record) break;
    }
  }
  return connections;
}

std::vector<FuseConnection> knownStalledConnections(std::span<const FuseConnection> connections) {
  std::vector<FuseConnection> candidates;
  for (const FuseConnection connection : connections) {
    if (connection == 0 || std::ranges::find(candidates, connection) != candidates.end()) continue;
    // Where fusectl shows that nothing waits on it, nothing is stalled.
    if (waitingRequests(connection).value_or(1) > 0) candidates.push_back(connection);
  }
  if (candidates.empty()) return {};
  const std::vector<std::string> helpers = helpersLeftWaiting();
  std::vector<FuseConnection> stalled;
  for (const FuseConnection connection : candidates) {
    if (std::ranges::find(helpers, std::string_view(helperName(connection).text)) != helpers.end()) {
      stalled.push_back(connection);
    }
  }
  return stalled;
}

std::optional<std::size_t> mountHolding(std::span<const MountRecord> records, std::string_view absolutePath) {
  if (!absolutePath.starts_with('/')) return std::nullopt;
  // The path by its names alone, with one slash before each.
  std::string path;
  for (std::size_t at = 0; at < absolutePath.size();) {
    const std::size_t end = std::min(absolutePath.find('/', at), absolutePath.size());
    const std::string_view name = absolutePath.substr(at, end - at);
    if (name == "..") {
      path.erase(std::min(path.rfind('/'), path.size()));
    } else if (!name.empty() && name != ".") {
      path.append("/").append(name);
    }
    at = end + 1;
  }
  if (path.empty()) path = "/";
  std::optional<std::size_t> holding;
  std::size_t longest = 0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const std::string_view mountPoint = records[i].mountPoint;
    if (mountPoint != path && !walksThrough(path, mountPoint)) continue;
    if (holding && mountPoint.size() < longest) continue;
    holding = i;
    longest = mountPoint.size();
  }
  return holding;
}

std::optional<ProcessNameAndState> parseProcessStat(std::string_view stat) {
  // "pid (name) state ...", where the name may hold anything, parentheses
  // too: it ends at the last one.
  const std::size_t open = stat.find('(');
  const std::size_t close = stat.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open ||
      close + 2 >= stat.size() || stat[close + 1] != ' ') {
    return std::nullopt;
  }
  return ProcessNameAndState{.name = stat.substr(open + 1, close - open - 1), .state = stat[close + 2]};
}

bool killedProcessOfUser(std::string_view status, std::uint32_t realUser, std::uint32_t effectiveUser) {
  // "Uid:" real, effective, saved and file-system ids.
  const std::string_view ids = statusField(status, "Uid");
  std::uint32_t real = 0;
  std::uint32_t effective = 0;
  const auto first = std::from_chars(ids.data(), ids.data() + ids.size(), real);
  const std::string_view rest = ids.substr(static_cast<std::size_t>(first.ptr - ids.data()));
  if (first.ec != std::errc() || (!rest.starts_with('\t') && !rest.starts_with(' '))) return false;
  if (std::from_chars(rest.data() + 1, rest.data() + rest.size(), effective).ec != std::errc()) return false;
  if (real != realUser || effective != effectiveUser) return false;
  return holdsKill(statusField(status, "ShdPnd")) || holdsKill(statusField(status, "SigPnd"));
}

HelperName helperName(FuseConnection connection) {
  // Allocates nothing: a helper names itself with it.
  HelperName name{};
  if (connection == 0) {
    std::memcpy(name.text, "fshelper", 8);
    return name;
  }
  char whole[32];
  std::memcpy(whole, kNamePrefix.data(), kNamePrefix.size());
  char* const end = std::to_chars(whole + kNamePrefix.size(), whole + sizeof whole, connection, 16).ptr;
  std::memcpy(name.text, whole, std::min(static_cast<std::size_t>(end - whole), kLongestName));
  return name;
}

}  // namespace fshelper::sys
