#include "accounts/group_members.h"

#include <algorithm>
#include <array>
#include <limits>

#include "accounts/line_head_splitter.h"
#include "accounts/parse_decimal_int.h"
#include "platform/files.h"
#include "text/trim.h"

namespace fshelper {

namespace {

// The next line of text, without its line feed, taken off text.
std::string_view nextLine(std::string_view& text) {
  const std::size_t end = text.find('\n');
  const std::string_view line = text.substr(0, end);
  text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  return line;
}

// The first count colon-separated fields of line, the last one holding the
// rest; nothing when the line has fewer.
template <std::size_t count>
std::optional<std::array<std::string_view, count>> fieldsOf(std::string_view line) {
  line = trimWhiteSpace(line);
  if (line.empty() || line.front() == '#') return std::nullopt;
  std::array<std::string_view, count> fields;
  for (std::size_t i = 0; i + 1 < count; ++i) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    fields[i] = line.substr(0, colon);
    line.remove_prefix(colon + 1);
  }
  fields[count - 1] = line;
  return fields;
}

std::optional<std::uint32_t> idOf(std::string_view field) {
  const Result<std::int64_t> id = parseDecimalInt(field);
  if (!id || *id < 0 || *id > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*id);
}

// The whole file at path; nothing when it cannot be read.
std::optional<std::string> readWhole(std::string_view path) {
  Result<sys::ReadOnlyFile> file = sys::ReadOnlyFile::open(path);
  if (!file) return std::nullopt;
  std::string text;
  std::array<char, std::size_t{16} * 1024> buffer;
  for (;;) {
    const Result<std::size_t> count = file->readSome(buffer);
    if (!count) return std::nullopt;
    if (*count == 0) return text;
    text.append(buffer.data(), *count);
  }
}

}  // namespace

std::optional<std::vector<std::string_view>> groupMemberNames(std::string_view groupFile, std::uint32_t gid) {
  while (!groupFile.empty()) {
    const auto fields = fieldsOf<4>(nextLine(groupFile));
    if (!fields || (*fields)[0].empty() || idOf((*fields)[2]) != gid) continue;
    std::vector<std::string_view> names;
    std::string_view members = (*fields)[3];
    while (!members.empty()) {
      const std::size_t comma = members.find(',');
      const std::string_view name = trimWhiteSpace(members.substr(0, comma));
      if (!name.empty()) names.push_back(name);
      members.remove_prefix(comma == std::string_view::npos ? members.size() : comma + 1);
    }
    return names;
  }
  return std::nullopt;
}

namespace {

struct AccountIds {
  std::string_view login;
  std::uint32_t uid;
  std::uint32_t gid;
};

// The login name and ids of a valid line of the account file.
std::optional<AccountIds> accountOf(std::string_view line) {
  const auto fields = fieldsOf<5>(line);
  if (!fields || (*fields)[0].empty()) return std::nullopt;
  const std::optional<std::uint32_t> uid = idOf((*fields)[2]);
  const std::optional<std::uint32_t> gid = idOf((*fields)[3]);
  if (!uid || !gid) return std::nullopt;
  return AccountIds{(*fields)[0], *uid, *gid};
}

void addIfInGroup(std::vector<std::uint32_t>& users, const std::optional<AccountIds>& account,
                  const std::vector<std::string_view>& names, std::uint32_t gid) {
  if (!account) return;
  const bool listed = std::find(names.begin(), names.end(), account->login) != names.end();
  if ((listed || account->gid == gid) && std::find(users.begin(), users.end(), account->uid) == users.end()) {
    users.push_back(account->uid);
  }
}

// usersOfGroup on the file at path, streamed in pieces as the account
// lookup reads it: a file of any size costs no more memory than a line's
// head. Nothing when it cannot be read.
std::optional<std::vector<std::uint32_t>> usersOfGroupIn(std::string_view path,
                                                         const std::vector<std::string_view>& names,
                                                         std::uint32_t gid) {
  Result<sys::ReadOnlyFile> file = sys::ReadOnlyFile::open(path);
  if (!file) return std::nullopt;
  std::vector<std::uint32_t> users;
  std::array<char, std::size_t{16} * 1024> buffer;
  LineHeadSplitter lines;
  for (;;) {
    const Result<std::size_t> count = file->readSome(buffer);
    if (!count) return std::nullopt;
    if (*count == 0) break;
    std::string_view piece(buffer.data(), *count);
    while (!piece.empty()) {
      piece.remove_prefix(lines.take(piece));
      if (!lines.lineEnded()) continue;
      addIfInGroup(users, accountOf(lines.head()), names, gid);
      lines.nextLine();
    }
  }
  if (lines.finish()) addIfInGroup(users, accountOf(lines.head()), names, gid);
  return users;
}

}  // namespace

std::vector<std::uint32_t> usersOfGroup(std::string_view accountFile,
                                        const std::vector<std::string_view>& names, std::uint32_t gid) {
  std::vector<std::uint32_t> users;
  while (!accountFile.empty()) addIfInGroup(users, accountOf(nextLine(accountFile)), names, gid);
  return users;
}

bool AccountFileGroups::read() {
  if (!readable_) {
    std::optional<std::string> groups = readWhole(groupFilePath_);
    readable_ = false;
    if (groups) {
      groupFile_ = std::move(*groups);
      readable_ = true;
    }
  }
  return readable_.value_or(false);
}

const std::vector<std::uint32_t>* AccountFileGroups::usersIn(std::uint32_t gid) {
  auto known = known_.find(gid);
  if (known == known_.end()) {
    std::optional<std::vector<std::uint32_t>> users;
    if (read()) {
      if (const auto names = groupMemberNames(groupFile_, gid))
        users = usersOfGroupIn(accountFilePath_, *names, gid);
    }
    known = known_.emplace(gid, std::move(users)).first;
  }
  const std::optional<std::vector<std::uint32_t>>& users = known->second;
  if (!users.has_value()) return nullptr;
  return &users.value();
}

}  // namespace fshelper
