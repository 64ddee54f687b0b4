/*
 * Classifies userdb entries by name alone, for drop-in files and service sockets, without opening
 * anything.
 */
#include "accounts/userdb.h"

namespace fshelper {

namespace {

constexpr std::string_view kMembershipSuffix = ".membership";

}  // namespace

std::optional<UserdbMembership> userdbMembership(std::string_view fileName) {
  if (!fileName.ends_with(kMembershipSuffix)) return std::nullopt;
  fileName.remove_suffix(kMembershipSuffix.size());
  const std::size_t colon = fileName.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  // Later colons stay in the group: "a:b:c.membership" gives user "a" and group "b:c". Both parts
  // are views into fileName, and either may be empty.
  return UserdbMembership{fileName.substr(0, colon), fileName.substr(colon + 1)};
}

bool isUserdbRecord(std::string_view fileName) {
  return fileName.ends_with(".user") || fileName.ends_with(".group");
}

UserdbService userdbService(std::string_view socketName) {
  if (socketName == "io.systemd.Multiplexer" || socketName == "io.systemd.NameServiceSwitch" ||
      socketName == "io.systemd.DropIn")
    return UserdbService::kCovered;
  if (socketName == "io.systemd.DynamicUser") return UserdbService::kDynamicUsers;
  // An unknown service falls on the cautious side, as it might grant any group.
  return UserdbService::kUnread;
}

}  // namespace fshelper
