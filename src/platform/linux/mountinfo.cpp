#include "platform/linux/mountinfo.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace fshelper::sys {

namespace {

// Hands out the space-separated fields of one line, empty ones included.
class FieldReader {
 public:
  explicit FieldReader(std::string_view line) : rest_(line) {}

  bool next(std::string_view& field) {
    if (done_) return false;
    const std::size_t space = rest_.find(' ');
    if (space == std::string_view::npos) {
      field = rest_;
      done_ = true;
    } else {
      field = rest_.substr(0, space);
      rest_.remove_prefix(space + 1);
    }
    return true;
  }

  bool atEnd() const { return done_; }

  // All that follows the fields handed out so far, spaces included.
  std::string_view rest() const { return done_ ? std::string_view() : rest_; }

 private:
  std::string_view rest_;
  bool done_ = false;
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isOctalDigit(char c) { return c >= '0' && c <= '7'; }

bool isNumber(std::string_view field) { return !field.empty() && std::ranges::all_of(field, isDigit); }

bool isDeviceNumber(std::string_view field) {
  const std::size_t colon = field.find(':');
  return colon != std::string_view::npos && isNumber(field.substr(0, colon)) &&
         isNumber(field.substr(colon + 1));
}

// A number of a device number's part; 0 where it does not fit.
std::uint32_t devicePart(std::string_view digits) {
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  return error == std::errc() && end == digits.data() + digits.size() ? value : 0;
}

// The kernel starts the super-block options with the read-only state, then
// its generic options, then those of the file system.
bool startsWithAccessMode(std::string_view options) {
  const std::string_view first = options.substr(0, options.find(','));
  return first == "rw" || first == "ro";
}

template <class Visit>
void forEachOption(std::string_view options, Visit visit) {
  while (true) {
    const std::size_t comma = options.find(',');
    visit(options.substr(0, comma));
    if (comma == std::string_view::npos) return;
    options.remove_prefix(comma + 1);
  }
}

struct OptionFlag {
  std::string_view option;
  std::uint32_t flag;
};

// Per-mount options Linux shows that have a counterpart among the flags;
// relatime, nodiratime, nosymfollow and the like have none.
constexpr OptionFlag kMountOptionFlags[] = {
    {"ro", mountflag::kReadOnly},   {"nosuid", mountflag::kNoSuid},   {"nodev", mountflag::kNoDev},
    {"noexec", mountflag::kNoExec}, {"noatime", mountflag::kNoAtime}, {"sync", mountflag::kSynchronous},
};

// Super-block options: the generic ones the kernel writes itself. The rest
// belong to the file system and set nothing; whole options are compared, so
// errors=remount-ro is no ro.
constexpr OptionFlag kSuperOptionFlags[] = {
    {"ro", mountflag::kReadOnly},
    {"sync", mountflag::kSynchronous},
};

template <std::size_t N>
std::uint32_t flagsOf(std::string_view options, const OptionFlag (&table)[N]) {
  std::uint32_t flags = 0;
  forEachOption(options, [&](std::string_view option) {
    for (const OptionFlag& entry : table) {
      if (option == entry.option) flags |= entry.flag;
    }
  });
  return flags;
}

// Undoes the \ooo escapes of a field where it stands (the text only ever
// shrinks) and gives the unescaped bytes. Up to \377 is one byte; any other
// backslash is a plain backslash.
std::string_view unescapeInPlace(std::string_view field) {
  std::size_t backslash = field.find('\\');
  if (backslash == std::string_view::npos) return field;
  // The field is a view of the caller's mutable text.
  char* const begin = const_cast<char*>(field.data());
  std::size_t written = backslash;
  for (std::size_t read = backslash; read < field.size();) {
    const std::string_view rest = field.substr(read);
    if (rest.size() >= 4 && rest[0] == '\\' && rest[1] >= '0' && rest[1] <= '3' && isOctalDigit(rest[2]) &&
        isOctalDigit(rest[3])) {
      begin[written++] = static_cast<char>(((rest[1] - '0') << 6) | ((rest[2] - '0') << 3) | (rest[3] - '0'));
      read += 4;
    } else {
      begin[written++] = rest[0];
      ++read;
    }
  }
  return {begin, written};
}

std::optional<MountRecord> parseLine(std::string_view line) {
  FieldReader fields(line);
  std::string_view mountId, parentId, deviceNumber, root, mountPoint, mountOptions;
  if (!fields.next(mountId) || !fields.next(parentId) || !fields.next(deviceNumber) || !fields.next(root) ||
      !fields.next(mountPoint) || !fields.next(mountOptions)) {
    return std::nullopt;
  }
  if (!isNumber(mountId) || !isNumber(parentId) || !isDeviceNumber(deviceNumber)) return std::nullopt;
  // The optional fields up to the separator say nothing the listing needs.
  std::string_view field;
  do {
    if (!fields.next(field)) return std::nullopt;
  } while (field != "-");
  std::string_view type, source;
  if (!fields.next(type) || !fields.next(source) || fields.atEnd()) return std::nullopt;
  // Spaces and all: some file systems print an option value unescaped.
  const std::string_view superOptions = fields.rest();
  std::uint32_t flags = flagsOf(mountOptions, kMountOptionFlags);
  // Without the generic part in front, the rest is the file system's own.
  if (startsWithAccessMode(superOptions)) flags |= flagsOf(superOptions, kSuperOptionFlags);
  return MountRecord{
      .device = unescapeInPlace(source),
      .mountPoint = unescapeInPlace(mountPoint),
      // A FUSE type carries its subtype (fuse.sshfs), which the mounter names
      // and the kernel escapes like a path.
      .typeName = unescapeInPlace(type),
      .flags = flags,
      .deviceMajor = devicePart(deviceNumber.substr(0, deviceNumber.find(':'))),
      .deviceMinor = devicePart(deviceNumber.substr(deviceNumber.find(':') + 1)),
  };
}

}  // namespace

std::vector<MountRecord> parseMountInfo(std::span<char> bytes) {
  std::string_view text(bytes.data(), bytes.size());
  std::vector<MountRecord> records;
  records.reserve(static_cast<std::size_t>(std::ranges::count(text, '\n')) + 1);
  while (!text.empty()) {
    const std::size_t newline = text.find('\n');
    const std::string_view line = text.substr(0, newline);
    if (std::optional<MountRecord> record = parseLine(line)) records.push_back(*record);
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
  }
  return records;
}

}  // namespace fshelper::sys
