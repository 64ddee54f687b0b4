// The lines of /etc/group, /etc/passwd and /etc/gshadow as the C library's
// "files" source reads them when it grants groups, which is not how the
// account lookup reads /etc/passwd: who is in a group must be learnt as the
// system that logs users in learns it.
//
// The C library reads a line up to its line feed and, being C, up to its
// first NUL byte. Its lookups by name or id pass over lines that are empty
// or start with '#' after leading white space; but the supplementary groups
// of a login (initgroups) are gathered from every line of /etc/group that
// parses, '#' lines and leading white space included. Ids are read with
// strtoul: leading white space, an optional sign, decimal digits, then ':'
// or the end of the line; a negative or too large value becomes
// 4294967295.
//
//   if (auto entry = parseGroupEntry("team:x: 5001:alice, bob")) ...  // gid 5001
//   for (std::string_view name : listedNames(entry->members)) ...    // "alice", "bob"
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace fshelper {

// The line as the C library's parsers see it: up to its first NUL byte.
std::string_view lineAsParsed(std::string_view line);

// The line without its leading white space, as the C library's isspace
// sees it in the C locale: space, \t, \n, \v, \f and \r.
std::string_view withoutLeadingBlanks(std::string_view line);

// Whether lookups by name or id pass over the line: nothing but white
// space, or '#' first after it.
bool passedOverByLookups(std::string_view line);

// "name:password:gid:member,member,...": a line of /etc/group. A name that
// starts with '+' or '-' (the compat source's lines) may leave out the gid,
// which is then 0, or everything after the name.
struct GroupEntry {
  std::string_view name;
  std::string_view password;
  std::uint32_t gid = 0;
  std::string_view members;
};
std::optional<GroupEntry> parseGroupEntry(std::string_view line);

// "name:password:uid:gid:...": the ids of a line of /etc/passwd. Lines
// whose name starts with '+' or '-' give nothing: no lookup by name or id
// returns them.
struct PasswdEntry {
  std::string_view name;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
};
std::optional<PasswdEntry> parsePasswdEntry(std::string_view line);

// "name:password:admin,admin,...:member,member,...": a line of
// /etc/gshadow.
struct GroupShadowEntry {
  std::string_view name;
  std::string_view password;
  std::string_view administrators;
  std::string_view members;
};
GroupShadowEntry parseGroupShadowEntry(std::string_view line);

// The names of a list "alice, bob,,carol": split at ',', each without its
// leading white space, empty ones left out. Trailing white space stays: the
// C library compares "alice " with "alice" and finds them different.
std::vector<std::string_view> listedNames(std::string_view list);

// Whether a group password could be given to newgrp: crypt(3) never gives
// an empty text, one starting with '!' or '*' (the marks of a locked or
// missing password), or the placeholder "x".
bool usableGroupPassword(std::string_view password);

}  // namespace fshelper
