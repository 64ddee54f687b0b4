// Who a group's sources name, read from their texts: the lines of
// /etc/group that carry the group, its /etc/gshadow lines, the userdb
// membership drop-ins, and then the accounts of /etc/passwd.
//
//   const GroupListing listing = listGroup(groupFile, groupShadow, membershipFiles, 5000);
//   GroupAccounts accounts(listing, 5000);
//   for (std::string_view line : accountFileLines) accounts.addLine(line);
//   if (accounts.unresolved()) ...  // someone fshelper cannot name is in it
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace fshelper {

struct GroupListing {
  // Whether any line of /etc/group carries the group.
  bool named = false;
  // Whether newgrp would let in anyone who knows a password.
  bool password = false;
  // The login names listed as its members, or as administrators, who may
  // make themselves members; sorted, each once.
  std::vector<std::string_view> names;
};

// What the group file, gshadow's text (nothing where there is no
// /etc/gshadow) and the membership drop-ins' file names say of gid. Every
// line of the group file that parses counts for the members, as for a
// login; the names under which newgrp finds the group are those of the
// lines that lookups read. Those names' gshadow lines add their members and
// administrators, and a usable password there, or on such a group line
// where gshadow has no line of that name, lets anyone in.
GroupListing listGroup(std::string_view groupFile, std::optional<std::string_view> groupShadow,
                       std::span<const std::string> membershipFiles, std::uint32_t gid);

// Whether a file holds a line of the compat source's: '+' or '-' first.
bool holdsCompatLines(std::string_view file);

// The users of a group, from the account file's lines given one by one
// (each without its line feed, leading white space kept).
class GroupAccounts {
 public:
  GroupAccounts(const GroupListing& listing, std::uint32_t gid);

  void addLine(std::string_view line);

  // The uids of the accounts listed by name or whose primary group it is,
  // in the file's order, each once.
  const std::vector<std::uint32_t>& users() const { return users_; }
  // A listed name that no account has; nothing when each has one.
  std::optional<std::string_view> unresolved() const;
  // Whether a line of the compat source's was given.
  bool compatLines() const { return compatLines_; }

 private:
  const GroupListing& listing_;
  std::uint32_t gid_;
  std::vector<bool> resolved_;
  std::vector<std::uint32_t> users_;
  bool compatLines_ = false;
};

}  // namespace fshelper
