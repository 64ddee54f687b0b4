// Where the system learns who is in a group: the sources that
// /etc/nsswitch.conf names for the databases that grant groups.
//
// A process gets its groups from the passwd database (its primary group),
// from initgroups, which reads the "initgroups" line or else the "group"
// line (its supplementary groups), and, through newgrp, from the group and
// gshadow databases. fshelper reads the "files" source (and "compat" while
// /etc/group and /etc/passwd hold none of its '+' and '-' lines) and
// "systemd" (the userdb drop-ins and services); any other source on these
// lines may grant a group to someone fshelper cannot know.
//
// Lines are read as the C library reads them: the database name, then ':'
// (or white space), then source names, each optionally followed by an
// action in brackets, which only stops a lookup early. A '#' starts a
// comment for C libraries before 2.33, which later ones read as one more
// source; a word after it is therefore taken as a source too (a word
// starting with '#' names no source that could exist). A database without
// a line is read from "compat" and "files", the C library's default; the
// last line of a database wins in newer C libraries and the first in older
// ones, so every line counts.
//
//   const NameServiceSources sources = nameServiceSources(text);
//   if (!sources.unread.empty()) ...  // "ldap": anyone may be in any group
#pragma once

#include <string_view>
#include <vector>

namespace fshelper {

inline constexpr std::string_view kNameServiceSwitchPath = "/etc/nsswitch.conf";

struct NameServiceSources {
  bool compat = false;
  bool systemd = false;
  // The sources fshelper does not read, in the order of the text, each
  // once.
  std::vector<std::string_view> unread;
};

// The sources of the databases that grant groups in nsswitch.conf's text.
NameServiceSources nameServiceSources(std::string_view text);

// The sources where there is no nsswitch.conf: the C library's defaults.
NameServiceSources defaultNameServiceSources();

}  // namespace fshelper
