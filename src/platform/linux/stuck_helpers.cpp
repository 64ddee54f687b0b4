#include "platform/linux/stuck_helpers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <system_error>

#include "platform/linux/kernel_files.h"
#include "platform/linux/syscalls.h"

namespace fshelper::sys {

namespace {

constexpr std::string_view kNamePrefix = "fshelper";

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
    // Another user's, under hidepid: ours are ours to read.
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

}  // namespace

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

}  // namespace fshelper::sys
