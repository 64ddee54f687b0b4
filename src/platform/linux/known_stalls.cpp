#include "platform/linux/known_stalls.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>
#include <system_error>

#include "platform/linux/kernel_files.h"
#include "platform/linux/syscalls.h"

namespace fshelper::sys {

namespace {

constexpr std::string_view kNamePrefix = "fshelper";
constexpr std::size_t kLongestName = 15;

// The high bit marks a path's hash; a connection's number fits in 32 bits.
constexpr std::uint64_t kPathTarget = std::uint64_t{1} << 63;
// Six letters of 64 values each.
constexpr int kHashLetters = 6;
constexpr std::uint64_t kHashBits = (std::uint64_t{1} << (6 * kHashLetters)) - 1;
constexpr std::string_view kHashAlphabet = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-_";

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

// How a process's file came out: read, or why not.
enum class ProcessFile : std::uint8_t { kRead, kGone, kNotOurs, kUnreadable };

ProcessFile outcomeOf(int error) {
  switch (error) {
    case 0:
      return ProcessFile::kRead;
    // It ended meanwhile (or is a thread the listing does not show).
    case ENOENT:
    case ESRCH:
      return ProcessFile::kGone;
    // Another user's, under hidepid: ours are always ours to read.
    case EACCES:
    case EPERM:
      return ProcessFile::kNotOurs;
    // Out of descriptors or memory: nothing can be known from it.
    default:
      return ProcessFile::kUnreadable;
  }
}

// "/proc/" + process + "/" + leaf, in path; a process name is a number of
// a few digits, and leaf one of the short names below.
const char* processPath(std::span<char, 64> path, std::string_view process, std::string_view leaf) {
  constexpr std::string_view kProc = "/proc/";
  if (kProc.size() + process.size() + 1 + leaf.size() >= path.size()) return "";
  char* end = std::ranges::copy(kProc, path.data()).out;
  end = std::ranges::copy(process, end).out;
  *end++ = '/';
  end = std::ranges::copy(leaf, end).out;
  *end = '\0';
  return path.data();
}

// Up to buffer's size of a process's file, and how it came out.
ProcessFile readProcessFile(std::string_view process, std::string_view leaf, std::span<char> buffer,
                            std::string_view& text) {
  char path[64];
  const std::expected<std::string_view, int> read = readKernelFile(processPath(path, process, leaf), buffer);
  text = read.value_or(std::string_view());
  return outcomeOf(read ? 0 : read.error());
}

struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

ProcessFile executableOf(std::string_view process, FileIdentity& identity) {
  char path[64];
  struct stat status {};
  if (syscalls.fstatat(AT_FDCWD, processPath(path, process, "exe"), &status, 0) != 0) return outcomeOf(errno);
  identity = FileIdentity{.device = status.st_dev, .inode = status.st_ino};
  return ProcessFile::kRead;
}

// Whether the process is a helper of ours given up on and still waiting
// in the kernel under one of names: the index of that name, or none; or
// the process cannot be read. Each of its files is read only when the one
// before has not ruled it out, the name first, which costs the kernel
// least: most processes end there.
ProcessFile helperLeftWaiting(std::string_view process, std::span<const HelperName> names,
                              const FileIdentity& ours, std::optional<std::size_t>& nameIndex) {
  nameIndex.reset();
  std::string_view text;
  char nameBuffer[32];
  if (const ProcessFile read = readProcessFile(process, "comm", nameBuffer, text);
      read != ProcessFile::kRead) {
    return read;
  }
  if (!text.starts_with(kNamePrefix)) return ProcessFile::kRead;
  if (text.ends_with('\n')) text.remove_suffix(1);
  const auto named = std::ranges::find_if(names, [&](const HelperName& name) { return text == name.text; });
  if (named == names.end()) return ProcessFile::kRead;
  char statBuffer[128];
  if (const ProcessFile read = readProcessFile(process, "stat", statBuffer, text);
      read != ProcessFile::kRead) {
    return read;
  }
  const std::optional<ProcessNameAndState> stat = parseProcessStat(text);
  if (!stat || stat->name != named->text || stat->state != 'D') return ProcessFile::kRead;
  char statusBuffer[4096];
  if (const ProcessFile read = readProcessFile(process, "status", statusBuffer, text);
      read != ProcessFile::kRead) {
    return read;
  }
  if (!killedProcessOfUser(text, static_cast<std::uint32_t>(getuid()),
                           static_cast<std::uint32_t>(geteuid()))) {
    return ProcessFile::kRead;
  }
  FileIdentity identity;
  if (const ProcessFile read = executableOf(process, identity); read != ProcessFile::kRead) return read;
  if (identity == ours) nameIndex = static_cast<std::size_t>(named - names.begin());
  return ProcessFile::kRead;
}

// For each of names, whether a helper of ours that was given up on still
// waits in the kernel under it; none when the process table cannot be
// read.
std::optional<std::vector<bool>> helpersLeftWaiting(std::span<const HelperName> names) {
  FileIdentity ours;
  if (executableOf("self", ours) != ProcessFile::kRead) return std::nullopt;
  std::vector<bool> waiting(names.size(), false);
  bool unreadable = false;
  const int listed = listKernelDirectory("/proc", [&](std::string_view process) {
    if (unreadable || process.empty() || process.front() < '1' || process.front() > '9') return;
    std::optional<std::size_t> nameIndex;
    if (helperLeftWaiting(process, names, ours, nameIndex) == ProcessFile::kUnreadable) unreadable = true;
    if (nameIndex) waiting[*nameIndex] = true;
  });
  if (listed != 0 || unreadable) return std::nullopt;
  return waiting;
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

WaitTarget WaitTarget::connection(FuseConnection connection) { return WaitTarget(connection); }

WaitTarget WaitTarget::path(std::string_view absolutePath) {
  // FNV-1a: a name, not a secret; what matters is that one path always
  // gives the same and two paths rarely one.
  std::uint64_t hash = 14695981039346656037ULL;
  for (const char byte : absolutePath) {
    hash ^= static_cast<unsigned char>(byte);
    hash *= 1099511628211ULL;
  }
  return WaitTarget(kPathTarget | ((hash ^ hash >> 36) & kHashBits));
}

std::optional<FuseConnection> WaitTarget::fuseConnection() const {
  if (none() || (value_ & kPathTarget) != 0) return std::nullopt;
  return static_cast<FuseConnection>(value_);
}

std::optional<std::vector<bool>> knownStalls(std::span<const WaitTarget> targets) {
  std::vector<bool> stalled(targets.size(), false);
  // The names worth looking for: each target once, and only where fusectl
  // does not show that nothing waits on it.
  std::vector<WaitTarget> candidates;
  std::optional<std::optional<bool>> anyWaiting;
  for (const WaitTarget target : targets) {
    if (target.none() || std::ranges::find(candidates, target) != candidates.end()) continue;
    bool mayWait = true;
    if (const std::optional<FuseConnection> connection = target.fuseConnection()) {
      mayWait = waitingRequests(*connection).value_or(1) > 0;
    } else {
      // A path may reach any connection.
      if (!anyWaiting) anyWaiting = anyRequestsWaiting();
      mayWait = anyWaiting->value_or(true);
    }
    if (mayWait) candidates.push_back(target);
  }
  if (candidates.empty()) return stalled;
  std::vector<HelperName> names;
  for (const WaitTarget candidate : candidates) names.push_back(helperName(candidate));
  const std::optional<std::vector<bool>> waiting = helpersLeftWaiting(names);
  if (!waiting) return std::nullopt;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const auto candidate = std::ranges::find(candidates, targets[i]);
    stalled[i] =
        candidate != candidates.end() && (*waiting)[static_cast<std::size_t>(candidate - candidates.begin())];
  }
  return stalled;
}

std::optional<std::vector<FuseConnection>> knownStalledConnections(
    std::span<const FuseConnection> connections) {
  std::vector<WaitTarget> targets;
  for (const FuseConnection connection : connections) {
    const WaitTarget target = WaitTarget::connection(connection);
    if (!target.none() && std::ranges::find(targets, target) == targets.end()) targets.push_back(target);
  }
  const std::optional<std::vector<bool>> known = knownStalls(targets);
  if (!known) return std::nullopt;
  std::vector<FuseConnection> stalled;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if ((*known)[i]) stalled.push_back(*targets[i].fuseConnection());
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
  if (path.empty()) path.push_back('/');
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

HelperName helperName(WaitTarget target) {
  // Allocates nothing: a helper names itself with it.
  HelperName name{};
  char whole[32];
  kNamePrefix.copy(whole, kNamePrefix.size());
  char* end = whole + kNamePrefix.size();
  if (const std::optional<FuseConnection> connection = target.fuseConnection()) {
    *end++ = '@';
    end = std::to_chars(end, whole + sizeof whole, *connection, 16).ptr;
  } else if (!target.none()) {
    *end++ = '#';
    for (int letter = kHashLetters; letter-- > 0;) {
      *end++ = kHashAlphabet[(target.value_ >> (6 * letter)) & 63];
    }
  }
  std::memcpy(name.text, whole, std::min(static_cast<std::size_t>(end - whole), kLongestName));
  return name;
}

}  // namespace fshelper::sys
