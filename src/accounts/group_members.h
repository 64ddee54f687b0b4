// The users in a group, as every source that grants groups says, or
// "anyone" where one of them cannot be read.
//
// A process is in group G when G is its primary group (the passwd
// database), when a login's initgroups finds its name among G's members
// (the group database, every /etc/group line that carries G), or when
// newgrp lets it in: as a member or administrator in /etc/gshadow, or by
// the group's password, which anyone may know. nsswitch.conf says which
// sources these databases are read from (accounts/name_service_switch.h);
// for the "systemd" source, the userdb drop-ins and services say more
// (accounts/userdb.h). A group is known only when every source that may
// grant it was read; otherwise anyone may be in it, and the answer says
// why.
//
//   AccountFileGroups groups;
//   if (const std::vector<std::uint32_t>* users = groups.usersIn(5000)) ...;
//   else std::string_view why = groups.whyAnyone(5000);
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/account_file.h"
#include "accounts/name_service_switch.h"
#include "accounts/userdb.h"

namespace fshelper {

inline constexpr std::string_view kGroupFilePath = "/etc/group";
inline constexpr std::string_view kGroupShadowPath = "/etc/gshadow";

// Where the directory walk learns who is in a group.
class GroupMembers {
 public:
  virtual ~GroupMembers() = default;
  // The user ids in group gid; null when anyone may be in it: no source
  // names the group, or a source that may grant it could not be read.
  virtual const std::vector<std::uint32_t>* usersIn(std::uint32_t gid) = 0;
  // Why anyone may be in group gid, for a person ("its members may also
  // come from ldap, which fshelper does not read"), when usersIn gave null
  // for want of a source; empty when nothing more is to be said. Lasts as
  // long as this object.
  virtual std::string_view whyAnyone(std::uint32_t /*gid*/) { return {}; }
};

// The files and directories that AccountFileGroups reads: the system's,
// unless a test gives its own.
struct GroupSourcePaths {
  std::string_view nameServiceSwitch = kNameServiceSwitchPath;
  std::string_view groupFile = kGroupFilePath;
  std::string_view groupShadow = kGroupShadowPath;
  std::string_view accountFile = kAccountFilePath;
  std::span<const std::string_view> userdbDirectories = kUserdbDirectories;
  std::string_view userdbServices = kUserdbServicesPath;
};

// GroupMembers from the sources at the given paths, read only when a group
// is first asked for, once each; the account file is streamed as the
// account lookup reads it, once for each group asked for, so that a file
// of any size costs no more memory than a line's head.
class AccountFileGroups final : public GroupMembers {
 public:
  explicit AccountFileGroups(GroupSourcePaths paths = {}) : paths_(paths) {}

  const std::vector<std::uint32_t>* usersIn(std::uint32_t gid) override;
  std::string_view whyAnyone(std::uint32_t gid) override;

 private:
  struct Group {
    std::optional<std::vector<std::uint32_t>> users;
    std::string why;
  };

  void read();
  bool readSources();
  Group look(std::uint32_t gid) const;

  GroupSourcePaths paths_;
  bool read_ = false;
  // Set when every group is anyone's, with why.
  std::optional<std::string> everyone_;
  std::string nameServiceSwitch_;
  NameServiceSources sources_;
  std::string groupFile_;
  std::optional<std::string> groupShadow_;
  std::vector<std::string> membershipFiles_;
  bool dynamicUsers_ = false;
  std::map<std::uint32_t, Group> known_;
};

}  // namespace fshelper
