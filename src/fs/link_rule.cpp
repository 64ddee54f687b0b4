/*
 * Judges a symbolic link in two stages: first by its place alone, before the target is known,
 * then, if either owner is neither root nor the running user, by who owns the target.
 */
#include "fs/link_rule.h"

#include "errors/refused_error.h"
#include "platform/files.h"

namespace fshelper {

namespace {

constexpr std::uint32_t kRoot = 0;

bool trusted(std::uint32_t user, std::uint32_t runningUser) { return user == kRoot || user == runningUser; }

}  // namespace

ErrorRef refusalByPlace(const LinkPlace& place, std::uint32_t runningUser, std::string_view link) {
  namespace permission = sys::permission;
  const std::uint32_t bits = place.directoryPermissions;
  if ((bits & permission::kSticky) == 0) {
    if ((bits & permission::kOthersWrite) != 0) return RefusedError::linkMovableByAnyone(link);
    if ((bits & permission::kGroupWrite) != 0)
      return RefusedError::linkMovableByGroup(link, place.directoryGroup);
    return nullptr;
  }
  // With mode 01777, directory owner 0 and running user 0, a link of user 1001 is refused here;
  // with mode 01775 it passes, leaving the target's owner to decide.
  if ((bits & permission::kOthersWrite) != 0 && place.linkOwner != runningUser &&
      place.linkOwner != place.directoryOwner) {
    return RefusedError::linkOfStrangerInStickyDirectory(link, place.linkOwner, place.directoryOwner);
  }
  return nullptr;
}

bool targetDecides(const LinkPlace& place, std::uint32_t runningUser) {
  return !trusted(place.linkOwner, runningUser) || !trusted(place.directoryOwner, runningUser);
}

ErrorRef refusalByTarget(const LinkPlace& place, std::uint32_t targetOwner, std::uint32_t runningUser,
                         std::string_view link) {
  // Each untrusted owner must match the target's, so a link of user 1001 in a directory of 1002 is
  // refused whatever the target.
  if (!trusted(place.linkOwner, runningUser) && place.linkOwner != targetOwner) {
    return RefusedError::linkOwnedByAnother(link, place.linkOwner, targetOwner);
  }
  if (!trusted(place.directoryOwner, runningUser) && place.directoryOwner != targetOwner) {
    return RefusedError::linkMovableByOwner(link, place.directoryOwner, targetOwner);
  }
  return nullptr;
}

}  // namespace fshelper
