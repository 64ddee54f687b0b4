#include "platform/linux/known_stalls.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string>
#include <string_view>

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

bool hasWaitingRequests(FuseConnection connection) {
  const std::string path = "/sys/fs/fuse/connections/" + std::to_string(connection) + "/waiting";
  char buffer[32];
  const std::string_view text = readSmallFile(path.c_str(), buffer);
  unsigned long waiting = 0;
  std::from_chars(text.data(), text.data() + text.size(), waiting);
  return waiting > 0;
}

// The names of our helpers that wait in the kernel, uninterruptibly.
std::vector<std::string> helpersWaitingInTheKernel() {
  std::vector<std::string> names;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return names;
  while (const dirent* entry = readdir(proc)) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    const std::string path = std::string("/proc/") + entry->d_name + "/stat";
    char buffer[128];
    // "pid (name) state ...", where the name may hold anything.
    const std::string_view stat = readSmallFile(path.c_str(), buffer);
    const std::size_t open = stat.find('(');
    const std::size_t close = stat.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close + 2 >= stat.size())
      continue;
    const std::string_view name = stat.substr(open + 1, close - open - 1);
    if (name.starts_with(kNamePrefix) && stat[close + 2] == 'D') names.emplace_back(name);
  }
  closedir(proc);
  return names;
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
  std::vector<FuseConnection> waiting;
  for (const FuseConnection connection : connections) {
    if (connection == 0 || std::ranges::find(waiting, connection) != waiting.end()) continue;
    if (hasWaitingRequests(connection)) waiting.push_back(connection);
  }
  if (waiting.empty()) return {};
  const std::vector<std::string> helpers = helpersWaitingInTheKernel();
  std::vector<FuseConnection> stalled;
  for (const FuseConnection connection : waiting) {
    if (std::ranges::find(helpers, std::string_view(helperName(connection).text)) != helpers.end()) {
      stalled.push_back(connection);
    }
  }
  return stalled;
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
