#include "accounts/files_source_lines.h"

namespace fshelper {

namespace {

constexpr std::uint64_t kLargestId = 0xffffffff;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool isCompatName(std::string_view name) { return !name.empty() && (name[0] == '+' || name[0] == '-'); }

// The text up to the next ':', taken off line with the ':'; the rest of
// the line when there is none.
std::string_view takeField(std::string_view& line) {
  const std::size_t colon = line.find(':');
  const std::string_view field = line.substr(0, colon);
  line.remove_prefix(colon == std::string_view::npos ? line.size() : colon + 1);
  return field;
}

// An id taken off line with the ':' after it, read as strtoul reads it.
// Without a digit the line is invalid, except in a compat line, whose id
// may be left out (and is then 0) but not the rest of the line.
std::optional<std::uint32_t> takeId(std::string_view& line, bool compat) {
  if (compat && line.empty()) return std::nullopt;
  std::size_t at = 0;
  while (at < line.size() && isBlank(line[at])) ++at;
  bool negative = false;
  if (at < line.size() && (line[at] == '+' || line[at] == '-')) {
    negative = line[at] == '-';
    ++at;
  }
  const std::size_t digits = at;
  std::uint64_t value = 0;
  for (; at < line.size() && line[at] >= '0' && line[at] <= '9'; ++at) {
    // Past the largest id the value stays there, as strtoul's result is
    // clamped to it.
    if (value <= kLargestId) value = value * 10 + static_cast<std::uint64_t>(line[at] - '0');
  }
  std::size_t end = at;
  std::uint32_t id = 0;
  if (at == digits) {
    // strtoul converted nothing and leaves its end where it started.
    if (!compat) return std::nullopt;
    end = 0;
  } else {
    // strtoul negates in unsigned arithmetic: any negative value but 0 is
    // beyond the largest id.
    id = value > kLargestId || (negative && value != 0) ? static_cast<std::uint32_t>(kLargestId)
                                                        : static_cast<std::uint32_t>(value);
  }
  if (end < line.size()) {
    if (line[end] != ':') return std::nullopt;
    ++end;
  }
  line.remove_prefix(end);
  return id;
}

}  // namespace

std::string_view lineAsParsed(std::string_view line) { return line.substr(0, line.find('\0')); }

std::string_view withoutLeadingBlanks(std::string_view line) {
  std::size_t at = 0;
  while (at < line.size() && isBlank(line[at])) ++at;
  return line.substr(at);
}

bool passedOverByLookups(std::string_view line) {
  const std::string_view rest = withoutLeadingBlanks(lineAsParsed(line));
  return rest.empty() || rest.front() == '#';
}

std::optional<GroupEntry> parseGroupEntry(std::string_view line) {
  line = lineAsParsed(line);
  GroupEntry entry;
  entry.name = takeField(line);
  const bool compat = isCompatName(entry.name);
  if (compat && line.empty()) return entry;
  entry.password = takeField(line);
  const std::optional<std::uint32_t> gid = takeId(line, compat);
  if (!gid) return std::nullopt;
  entry.gid = *gid;
  entry.members = line;
  return entry;
}

std::optional<PasswdEntry> parsePasswdEntry(std::string_view line) {
  line = lineAsParsed(line);
  PasswdEntry entry;
  entry.name = takeField(line);
  if (isCompatName(entry.name)) return std::nullopt;
  takeField(line);
  const std::optional<std::uint32_t> uid = takeId(line, false);
  if (!uid) return std::nullopt;
  const std::optional<std::uint32_t> gid = takeId(line, false);
  if (!gid) return std::nullopt;
  entry.uid = *uid;
  entry.gid = *gid;
  return entry;
}

GroupShadowEntry parseGroupShadowEntry(std::string_view line) {
  line = lineAsParsed(line);
  GroupShadowEntry entry;
  entry.name = takeField(line);
  entry.password = takeField(line);
  entry.administrators = takeField(line);
  entry.members = line;
  return entry;
}

std::vector<std::string_view> listedNames(std::string_view list) {
  std::vector<std::string_view> names;
  while (!list.empty()) {
    list = withoutLeadingBlanks(list);
    const std::size_t comma = list.find(',');
    const std::string_view name = list.substr(0, comma);
    if (!name.empty()) names.push_back(name);
    list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
  }
  return names;
}

bool usableGroupPassword(std::string_view password) {
  return !password.empty() && password.front() != '!' && password.front() != '*' && password != "x";
}

}  // namespace fshelper
