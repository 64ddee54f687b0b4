// The users in a group, as the local account files say: the members that
// the group file lists by login name, and the accounts of the account file
// whose primary group it is. Only the files are read, as for the account
// lookup.
//
//   AccountFileGroups groups;
//   if (const std::vector<std::uint32_t>* users = groups.usersIn(5000)) ...;
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/account_file.h"

namespace fshelper {

inline constexpr std::string_view kGroupFilePath = "/etc/group";

// Where the directory walk learns who is in a group.
class GroupMembers {
 public:
  virtual ~GroupMembers() = default;
  // The user ids in group gid; null when the files cannot be read or the
  // group file has no valid line for it, so that anyone may be in it.
  virtual const std::vector<std::uint32_t>* usersIn(std::uint32_t gid) = 0;
};

// The login names that the first valid line of the group file text for
// group gid lists as members; nothing when no line is for gid. A line is
// "name:password:gid:member,member,..."; comments, blank lines and lines of
// another shape are passed over.
std::optional<std::vector<std::string_view>> groupMemberNames(std::string_view groupFile, std::uint32_t gid);

// The user ids of the account file text's valid lines whose login name is
// one of names or whose primary group is gid, in the file's order.
std::vector<std::uint32_t> usersOfGroup(std::string_view accountFile,
                                        const std::vector<std::string_view>& names, std::uint32_t gid);

// GroupMembers from the files at the given paths, read only when a group
// is first asked for: the group file whole, once; the account file
// streamed as the account lookup reads it, once for each group asked for.
class AccountFileGroups final : public GroupMembers {
 public:
  explicit AccountFileGroups(std::string_view groupFilePath = kGroupFilePath,
                             std::string_view accountFilePath = kAccountFilePath)
      : groupFilePath_(groupFilePath), accountFilePath_(accountFilePath) {}

  const std::vector<std::uint32_t>* usersIn(std::uint32_t gid) override;

 private:
  bool read();

  std::string_view groupFilePath_;
  std::string_view accountFilePath_;
  std::optional<bool> readable_;
  std::string groupFile_;
  std::map<std::uint32_t, std::optional<std::vector<std::uint32_t>>> known_;
};

}  // namespace fshelper
