#include "fs/control_rule.h"

#include <algorithm>

namespace fshelper {

namespace {

constexpr std::uint32_t kRoot = 0;

// Group gid as the controllers of the directory shown: its users other
// than root, whom the rule trusts, and the directory's owner, who counts
// already; or anyone, with why when the groups say.
Controller groupController(GroupMembers& groups, std::uint32_t gid, std::uint32_t directoryOwner,
                           std::string_view shown, bool throughAcl) {
  Controller controller{
      .who = Arranger::group(gid), .users = std::nullopt, .directory = shown, .throughAcl = throughAcl};
  const std::vector<std::uint32_t>* users = groups.usersIn(gid);
  if (users == nullptr) {
    controller.who.unknownMembers = groups.whyAnyone(gid);
    return controller;
  }
  std::vector<std::uint32_t> beyond;
  for (const std::uint32_t user : *users) {
    if (user != kRoot && user != directoryOwner) beyond.push_back(user);
  }
  controller.users = std::move(beyond);
  return controller;
}

}  // namespace

bool Controller::holdsOtherThan(std::uint32_t user) const {
  switch (who.kind) {
    case Arranger::Kind::kUser:
      return who.id != kRoot && who.id != user;
    case Arranger::Kind::kGroup:
      return !users || std::any_of(users->begin(), users->end(), [user](std::uint32_t member) {
        return member != kRoot && member != user;
      });
    case Arranger::Kind::kAnyone:
      break;
  }
  return true;
}

void Control::add(Controller controller) {
  if (controller.who.kind == Arranger::Kind::kUser && controller.who.id == kRoot) return;
  // A group none of whose users counts adds no one.
  if (controller.users && controller.users->empty()) return;
  const bool known = std::any_of(controllers_.begin(), controllers_.end(),
                                 [&](const Controller& held) { return held.who == controller.who; });
  if (!known) controllers_.push_back(std::move(controller));
}

void Control::addUser(std::uint32_t uid, std::string_view directory) {
  add(Controller{.who = Arranger::user(uid), .users = std::nullopt, .directory = directory});
}

void Control::addAll(const Control& other) {
  for (const Controller& controller : other.controllers_) add(controller);
}

void Control::addWriters(const DirectoryFacts& directory, GroupMembers& groups) {
  namespace permission = sys::permission;
  const sys::FileStatus& status = directory.status;
  const std::string_view shown = directory.shown;
  // The owner may give itself any right on its directory.
  addUser(status.owner, shown);
  if ((status.permissions & permission::kOthersWrite) != 0) {
    add(Controller{.who = Arranger::anyone(), .users = std::nullopt, .directory = shown});
  }
  if ((status.permissions & permission::kGroupWrite) == 0) return;
  if (directory.aclUnreadable) {
    add(Controller{.who = Arranger::anyone(), .users = std::nullopt, .directory = shown, .throughAcl = true});
    return;
  }
  if (!directory.acl) {
    add(groupController(groups, status.group, status.owner, shown, false));
    return;
  }
  const sys::AccessAcl& acl = *directory.acl;
  for (const std::uint32_t user : acl.users) {
    if (user != status.owner) {
      add(Controller{
          .who = Arranger::user(user), .users = std::nullopt, .directory = shown, .throughAcl = true});
    }
  }
  std::vector<std::uint32_t> aclGroups = acl.groups;
  if (acl.owningGroup) aclGroups.insert(aclGroups.begin(), status.group);
  for (const std::uint32_t group : aclGroups) {
    add(groupController(groups, group, status.owner, shown, true));
  }
}

void Control::addRenamers(const DirectoryFacts& directory, const DirectoryFacts& entry,
                          GroupMembers& groups) {
  namespace permission = sys::permission;
  const std::uint32_t bits = directory.status.permissions;
  const bool othersMayWrite = (bits & (permission::kGroupWrite | permission::kOthersWrite)) != 0;
  if ((bits & permission::kSticky) == 0 || !othersMayWrite) {
    addWriters(directory, groups);
    return;
  }
  // With the sticky bit, those who may write rename only their own
  // entries. But anyone who may write the directory may move an entry in
  // from elsewhere: a link, from wherever it was, so a link answers to
  // every writer of the directory, as without the bit; a directory
  // changes parent only for those who may write it as well.
  if (entry.status.kind == sys::FileKind::kSymbolicLink) {
    addWriters(directory, groups);
    return;
  }
  addUser(directory.status.owner, directory.shown);
  addUser(entry.status.owner, directory.shown);
  if (entry.status.kind == sys::FileKind::kDirectory) {
    DirectoryFacts writers = entry;
    writers.shown = directory.shown;
    addWriters(writers, groups);
  }
}

const Controller* Control::firstOtherThan(std::uint32_t user) const {
  for (const Controller& controller : controllers_) {
    if (controller.holdsOtherThan(user)) return &controller;
  }
  return nullptr;
}

bool Control::heldByMoreThanOne() const {
  std::optional<std::uint32_t> only;
  const auto another = [&only](std::uint32_t user) {
    if (!only) only = user;
    return *only != user;
  };
  for (const Controller& controller : controllers_) {
    switch (controller.who.kind) {
      case Arranger::Kind::kUser:
        if (another(controller.who.id)) return true;
        break;
      case Arranger::Kind::kGroup:
        if (!controller.users) return true;
        if (std::any_of(controller.users->begin(), controller.users->end(), another)) return true;
        break;
      case Arranger::Kind::kAnyone:
        return true;
    }
  }
  return false;
}

ErrorRef directoryRefusal(const Control& control, std::uint32_t owner,
                          std::optional<std::uint32_t> targetUser, Use use, std::string_view shown) {
  if (targetUser == owner) return nullptr;
  // Root's directory in the tree of the user the run gives to, such as a
  // parent an earlier run made there: only she could have put it there,
  // and what lies inside is judged on its own.
  const bool rootsForTarget = use == Use::kStepInto && owner == kRoot && targetUser;
  const Controller* other = control.firstOtherThan(rootsForTarget ? *targetUser : owner);
  if (other == nullptr) return nullptr;
  if (other->throughAcl)
    return RefusedError::directoryPlacedThroughAcl(shown, owner, other->who, other->directory);
  return RefusedError::directoryPlacedByAnother(shown, owner, other->who);
}

ErrorRef stickyLinkRefusal(const LinkPlace& place, std::uint32_t runningUser, std::string_view link) {
  namespace permission = sys::permission;
  const sys::FileStatus& directory = place.directory->status;
  const std::uint32_t bits = directory.permissions;
  // The kernel's own rule (fs.protected_symlinks), which a walk that
  // reads links itself keeps.
  if ((bits & permission::kSticky) != 0 && (bits & permission::kOthersWrite) != 0 &&
      place.linkOwner != runningUser && place.linkOwner != directory.owner) {
    return RefusedError::linkOfStrangerInStickyDirectory(link, place.linkOwner, directory.owner);
  }
  return nullptr;
}

ErrorRef linkRefusalByPlace(const LinkPlace& place, std::uint32_t runningUser, std::string_view link) {
  if (ErrorRef refused = stickyLinkRefusal(place, runningUser, link)) return refused;
  Control everyone;
  everyone.addAll(*place.above);
  everyone.addAll(*place.local);
  everyone.addUser(place.linkOwner, place.directory->shown);
  if (!everyone.heldByMoreThanOne()) return nullptr;
  // No one directory it leads to is owned by all of them. Said before the
  // link is read where only the directory's own bits decide it.
  for (const Controller& controller : place.local->controllers()) {
    if (controller.throughAcl) continue;
    if (controller.who.kind == Arranger::Kind::kAnyone) return RefusedError::linkMovableByAnyone(link);
    if (controller.who.kind == Arranger::Kind::kGroup) {
      return RefusedError::linkMovableByGroup(link, controller.who);
    }
  }
  return nullptr;
}

ErrorRef linkRefusalByTarget(const LinkPlace& place, std::uint32_t targetOwner, std::string_view link) {
  if (place.linkOwner != kRoot && place.linkOwner != targetOwner) {
    return RefusedError::linkOwnedByAnother(link, place.linkOwner, targetOwner);
  }
  if (const Controller* other = place.local->firstOtherThan(targetOwner)) {
    if (other->throughAcl) {
      return RefusedError::linkPlacedThroughAcl(link, other->who, other->directory, targetOwner);
    }
    switch (other->who.kind) {
      case Arranger::Kind::kUser:
        return RefusedError::linkMovableByOwner(link, other->who.id, targetOwner);
      case Arranger::Kind::kGroup:
        return RefusedError::linkMovableByGroup(link, other->who);
      case Arranger::Kind::kAnyone:
        return RefusedError::linkMovableByAnyone(link);
    }
  }
  if (const Controller* other = place.above->firstOtherThan(targetOwner)) {
    if (other->throughAcl) {
      return RefusedError::linkPlacedThroughAcl(link, other->who, other->directory, targetOwner);
    }
    return RefusedError::linkPlacedFromAbove(link, other->who, other->directory, targetOwner);
  }
  return nullptr;
}

}  // namespace fshelper
