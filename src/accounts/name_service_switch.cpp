/*
 * Turns the text of nsswitch.conf into the set of sources that can grant groups.
 * nameServiceSources cuts the text into lines and picks those of the group databases; addSources
 * splits each service list into words, and addSource files each word as a flag or as an unread
 * source. Results of all matching lines add up in one NameServiceSources, whose unread names are
 * views into the given text, so the caller must keep that text alive.
 */
#include "accounts/name_service_switch.h"

#include <algorithm>
#include <array>

#include "accounts/files_source_lines.h"

namespace fshelper {

namespace {

// The databases a process's groups come from. Names are compared without
// regard to case, as older C libraries did.
constexpr std::array<std::string_view, 4> kGroupDatabases = {"passwd", "group", "initgroups", "gshadow"};

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

char lowered(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool sameName(std::string_view one, std::string_view other) {
  return one.size() == other.size() && std::equal(one.begin(), one.end(), other.begin(),
                                                  [](char a, char b) { return lowered(a) == lowered(b); });
}

// Source names are compared exactly, unlike database names, so "Files" ends up among the unread
// sources.
void addSource(NameServiceSources& sources, std::string_view source) {
  if (source == "files") return;
  if (source == "compat") {
    sources.compat = true;
  } else if (source == "systemd") {
    sources.systemd = true;
  } else if (!source.starts_with('#') &&
             std::find(sources.unread.begin(), sources.unread.end(), source) == sources.unread.end()) {
    sources.unread.push_back(source);
  }
}

// The sources of one line's service list: words up to white space or
// '[', each action in brackets passed over.
void addSources(NameServiceSources& sources, std::string_view list) {
  std::size_t at = 0;
  while (at < list.size()) {
    while (at < list.size() && isBlank(list[at])) ++at;
    if (at == list.size()) break;
    if (list[at] == '[') {
      const std::size_t close = list.find(']', at);
      // In "files [NOTFOUND=return] ldap" the bracket opens at 6 and closes at 22, so reading goes
      // on at 23 and finds ldap. An action that is never closed swallows the rest of the line.
      at = close == std::string_view::npos ? list.size() : close + 1;
      continue;
    }
    const std::size_t start = at;
    while (at < list.size() && !isBlank(list[at]) && list[at] != '[') ++at;
    // A word also ends at a bracket, so "ldap[" still gives "ldap".
    addSource(sources, list.substr(start, at - start));
  }
}

}  // namespace

NameServiceSources nameServiceSources(std::string_view text) {
  NameServiceSources sources;
  bool passwdListed = false;
  bool groupListed = false;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = withoutLeadingBlanks(lineAsParsed(text.substr(0, end)));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    std::size_t at = 0;
    while (at < line.size() && !isBlank(line[at]) && line[at] != ':') ++at;
    const std::string_view database = line.substr(0, at);
    while (at < line.size() && (isBlank(line[at]) || line[at] == ':')) ++at;
    // A line that is its name alone is no line, as for the C library.
    if (database.empty() || (at == database.size() && at == line.size())) continue;
    if (std::none_of(kGroupDatabases.begin(), kGroupDatabases.end(),
                     [&](std::string_view known) { return sameName(database, known); }))
      continue;
    // A line such as "group:" has no sources but still counts as listed, so it does not bring in
    // the default below.
    passwdListed = passwdListed || sameName(database, "passwd");
    groupListed = groupListed || sameName(database, "group");
    addSources(sources, line.substr(at));
  }
  // A missing line for either database means the default source applies to it; initgroups and
  // gshadow have no such effect.
  if (!passwdListed || !groupListed) sources.compat = true;
  return sources;
}

// Gives the same result as parsing an empty text.
NameServiceSources defaultNameServiceSources() {
  NameServiceSources sources;
  sources.compat = true;
  return sources;
}

}  // namespace fshelper
