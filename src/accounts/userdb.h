// systemd's user database, where nsswitch.conf names the "systemd" source:
// the drop-in files that nss-systemd reads, and the services it asks.
//
// A drop-in "alice:team.membership" makes alice a member of team; its
// content is not read. "NAME.user" and "NAME.group" files hold JSON records,
// which may make anyone a member of any group; fshelper does not read them.
// The services are the sockets in /run/systemd/userdb: systemd-userdbd's
// own give what the C library's sources and the drop-ins give; PID 1's
// dynamic users each have a group of their own, with the user's id, in
// 61184-65519, and no other; any other service (systemd-homed's
// io.systemd.Home, systemd-machined's io.systemd.Machine, ...) may make
// anyone a member of any group.
//
//   if (auto member = userdbMembership("alice:team.membership")) ...  // alice, team
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace fshelper {

// The drop-in directories, in nss-systemd's order.
inline constexpr std::array<std::string_view, 5> kUserdbDirectories = {
    "/etc/userdb", "/run/userdb", "/run/host/userdb", "/usr/local/lib/userdb", "/usr/lib/userdb"};
inline constexpr std::string_view kUserdbServicesPath = "/run/systemd/userdb";

struct UserdbMembership {
  std::string_view user;
  std::string_view group;
};

// The membership that a drop-in named fileName grants: "USER:GROUP.membership",
// split at its first ':'; nothing for any other name.
std::optional<UserdbMembership> userdbMembership(std::string_view fileName);

// Whether a drop-in named fileName holds a user or group record.
bool isUserdbRecord(std::string_view fileName);

enum class UserdbService : std::uint8_t {
  // Gives what fshelper reads itself: the C library's sources, the drop-ins.
  kCovered,
  // PID 1's dynamic users.
  kDynamicUsers,
  // Anything else.
  kUnread,
};
UserdbService userdbService(std::string_view socketName);

// The ids of dynamic users, each the only member of the group of its id.
inline constexpr std::uint32_t kFirstDynamicId = 61184;
inline constexpr std::uint32_t kLastDynamicId = 65519;
// Users and groups that nss-systemd makes up itself: nobody, in its own
// group, and those of foreign user namespaces, one per id of their range.
inline constexpr std::uint32_t kNobodyId = 65534;
inline constexpr std::uint32_t kFirstForeignId = 0x7ffe0000;
inline constexpr std::uint32_t kLastForeignId = 0x7ffeffff;

}  // namespace fshelper
