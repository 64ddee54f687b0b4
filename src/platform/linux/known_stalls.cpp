/*
 * Turns what a request may wait on, a FUSE connection or a path, into a short process name, and
 * asks whether helpers were left waiting under such names. A WaitTarget packs the connection's
 * number or the path's hash into one 64-bit value, which helperName spells out. knownStalls drops
 * the targets on which fusectl shows nothing waiting before it has the remaining names looked up,
 * and knownStalledConnections puts the same question for plain connection numbers. In both, an
 * empty optional means unknown, never "not stalled". mountHolding stands apart and works on names
 * alone.
 */
#include "platform/linux/known_stalls.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/linux/stuck_helpers.h"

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

// The dot in "fuse." lets subtypes such as fuse.sshfs through but keeps out fusectl, which no
// user-space server answers.
bool isFuse(const MountRecord& record) {
  return record.typeName == "fuse" || record.typeName == "fuseblk" || record.typeName.starts_with("fuse.");
}

// The connection's number: its device number as the kernel writes it.
FuseConnection connectionOf(const MountRecord& record) {
  // Device 0:52 gives 52, and 8:1 gives 0x800001.
  return record.deviceMajor << 20 | record.deviceMinor;
}

// Whether a request for path walks through the mount point `above`.
bool walksThrough(std::string_view path, std::string_view above) {
  // The root needs its own case: its slash is already its last character, so the test below would
  // look for a second one.
  if (above == "/") return path.starts_with('/');
  // The slash after the prefix keeps /mnt from claiming /mnt2; a path equal to the mount point
  // does not count as walking through it.
  return path.starts_with(above) && path.size() > above.size() && path[above.size()] == '/';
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
    // With FUSE mounts at /mnt and /mnt/a, a record at /mnt/a/b first takes the connection of /mnt
    // (length 4), then that of /mnt/a (length 6). A record that is itself FUSE takes its own,
    // whatever was found before.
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
  // The shift folds the upper 28 bits into the 36 that are kept. The mark keeps the value from
  // being 0, so a path is never taken for no target, even if its hash bits are all 0.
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
  // The outer optional tells whether fusectl was asked yet, the inner one whether it could tell;
  // so it is asked at most once, however many paths there are.
  std::optional<std::optional<bool>> anyWaiting;
  for (const WaitTarget target : targets) {
    if (target.none() || std::ranges::find(candidates, target) != candidates.end()) continue;
    bool mayWait = true;
    if (const std::optional<FuseConnection> connection = target.fuseConnection()) {
      // An unknown count is taken as one waiting request, so that the process table decides.
      mayWait = waitingRequests(*connection).value_or(1) > 0;
    } else {
      // A path may reach any connection.
      if (!anyWaiting) anyWaiting = anyRequestsWaiting();
      mayWait = anyWaiting->value_or(true);
    }
    if (mayWait) candidates.push_back(target);
  }
  if (candidates.empty()) return stalled;
  std::vector<HelperName> names(candidates.size());
  std::ranges::transform(candidates, names.begin(), helperName);
  const std::optional<std::vector<bool>> waiting = helpersLeftWaiting(names);
  if (!waiting) return std::nullopt;
  // Carries the answers back to every target, duplicates included: for targets A, B, A the
  // candidates are A, B, and the third target reads answer 0. Targets that were dropped stay
  // false.
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const auto candidate = std::ranges::find(candidates, targets[i]);
    stalled[i] =
        candidate != candidates.end() && (*waiting)[static_cast<std::size_t>(candidate - candidates.begin())];
  }
  return stalled;
}

std::optional<std::vector<FuseConnection>> knownStalledConnections(
    std::span<const FuseConnection> connections) {
  std::vector<FuseConnection> distinct;
  for (const FuseConnection connection : connections) {
    if (connection != 0 && std::ranges::find(distinct, connection) == distinct.end())
      distinct.push_back(connection);
  }
  std::vector<WaitTarget> targets(distinct.size());
  std::ranges::transform(distinct, targets.begin(), WaitTarget::connection);
  const std::optional<std::vector<bool>> known = knownStalls(targets);
  if (!known) return std::nullopt;
  std::vector<FuseConnection> stalled;
  // The answers are parallel to distinct, so the result has no duplicates and no 0, in order of
  // first appearance.
  for (std::size_t i = 0; i < distinct.size(); ++i) {
    if ((*known)[i]) stalled.push_back(distinct[i]);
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
      // At the root there is no slash to find, so the minimum is 0 and nothing is erased: ".."
      // stays at the root. "/a/../b//c/" becomes "/b/c".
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
    // Only a shorter mount point is passed over, so at equal length the later record wins.
    if (holding && mountPoint.size() < longest) continue;
    holding = i;
    longest = mountPoint.size();
  }
  return holding;
}

HelperName helperName(WaitTarget target) {
  // Allocates nothing: a helper names itself with it.
  HelperName name{};
  // Room for the 8 letters, the sign and the 8 hexadecimal digits of a 32-bit number; the cut to
  // 15 comes last and keeps the first six digits.
  char whole[32];
  kNamePrefix.copy(whole, kNamePrefix.size());
  char* end = whole + kNamePrefix.size();
  if (const std::optional<FuseConnection> connection = target.fuseConnection()) {
    *end++ = '@';
    end = std::to_chars(end, whole + sizeof whole, *connection, 16).ptr;
  } else if (!target.none()) {
    *end++ = '#';
    // Highest six bits first; six letters after the nine characters before them fill the 15
    // exactly.
    for (int letter = kHashLetters; letter-- > 0;) {
      *end++ = kHashAlphabet[(target.value_ >> (6 * letter)) & 63];
    }
  }
  std::memcpy(name.text, whole, std::min(static_cast<std::size_t>(end - whole), kLongestName));
  return name;
}

}  // namespace fshelper::sys
