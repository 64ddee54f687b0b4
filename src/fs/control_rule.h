// Who controls a place, and what fs.ensureDirWritable may do there.
//
// An entry's place is chosen by whoever may rename entries of the
// directory that holds it, and of every directory above it back to where
// the path starts: renaming takes write access to directories, never to
// what is renamed. The walk carries, step by step, everyone who could have
// arranged the path up to where it stands (Control). Stepping from
// directory D into entry E adds D's owner, the members of D's group when it
// may write D, everyone when everyone may write D, and the users and groups
// that D's access ACL lets write it; with D's sticky bit, only E's owner
// besides D's owner, and, for a directory E, those who may write E (only
// they may move it in from another directory). Following a link keeps everyone who could have placed
// it, and its owner, among those who control where it leads. Root is
// always trusted; where the path starts is the caller's choice, as the path
// is.
//
// The one rule: an existing directory owned by V is handed over only when
// everyone other than root who controls its place is V, or V is the user
// the run gives to (handing a user her own directory costs nobody
// anything); it is stepped into or made into on the same terms, or, for a
// directory of root's, when no one but the user the run gives to could
// have put it there (a parent that an earlier run made in her tree). A
// link is followed only
// when everyone other than root who controls its place, and its owner, own
// the directory it leads to.
//
//   Control control;                                   // at "/"
//   control.addRenamers(root, srv, groups);            // stepping into "srv"
//   if (ErrorRef refused = directoryRefusal(control, owner, target, Use::kStepInto, "/srv")) ...
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "accounts/group_members.h"
#include "errors/error.h"
#include "errors/refused_error.h"
#include "platform/files.h"

namespace fshelper {

// What the walk knows of a directory it holds, for judging what it holds.
struct DirectoryFacts {
  sys::FileStatus status;
  // Its access ACL, read only when its permission bits let its group write
  // (with an ACL those bits are the mask); an ACL that could not be read
  // counts as letting anyone write.
  std::optional<sys::AccessAcl> acl;
  bool aclUnreadable = false;
  // The directory as the path reached it, for the refusals' texts.
  std::string_view shown;
};

// Someone who may have arranged a place.
struct Controller {
  Arranger who;
  // For a group: its users other than root and the directory's owner;
  // nothing when the group could not be read, so that anyone may be in it.
  std::optional<std::vector<std::uint32_t>> users;
  // The directory whose entries they may rename, and whether its access
  // ACL is what lets them.
  std::string_view directory;
  bool throughAcl = false;

  // Whether someone other than root and user is among them.
  bool holdsOtherThan(std::uint32_t user) const;
};

class Control {
 public:
  // Adds who could have put entry (its facts: a link's status, a
  // directory's in full) where it is in directory.
  void addRenamers(const DirectoryFacts& directory, const DirectoryFacts& entry, GroupMembers& groups);
  // Adds who may write directory: its owner, and its group, everyone and
  // its ACL's users and groups as its bits say.
  void addWriters(const DirectoryFacts& directory, GroupMembers& groups);
  // Adds everyone in other.
  void addAll(const Control& other);
  void addUser(std::uint32_t uid, std::string_view directory);

  // The first controller, from the top of the path down, who holds
  // someone other than root and user; null when there is none.
  const Controller* firstOtherThan(std::uint32_t user) const;
  // Whether no one user could be everyone other than root here.
  bool heldByMoreThanOne() const;
  bool empty() const { return controllers_.empty(); }
  const std::vector<Controller>& controllers() const { return controllers_; }

 private:
  void add(Controller controller);

  std::vector<Controller> controllers_;
};

// What the run does with an existing directory.
enum class Use : std::uint8_t { kStepInto, kHandOver };

// The refusal of using, as use says, the directory shown, owned by owner,
// whose place control holds; null when the rule allows it. targetUser is
// the user the run gives to, when there is one and it is known.
[[nodiscard]] ErrorRef directoryRefusal(const Control& control, std::uint32_t owner,
                                        std::optional<std::uint32_t> targetUser, Use use,
                                        std::string_view shown);

// A symbolic link owned by linkOwner in the directory held, which the
// walk reached with the controllers above.
struct LinkPlace {
  std::uint32_t linkOwner;
  const DirectoryFacts* directory;
  // Those who placed the path down to the directory, and those who may
  // rename the link within it.
  const Control* above;
  const Control* local;
};

// The refusal of the kernel's own rule (fs.protected_symlinks), or null: a
// link that the kernel would not follow for runningUser in a sticky
// world-writable directory, whatever it leads to.
[[nodiscard]] ErrorRef stickyLinkRefusal(const LinkPlace& place, std::uint32_t runningUser,
                                         std::string_view link);

// The refusal of the link by where it lies, or null: the one above, and a
// link whose directory anyone, or a group with more than one user besides
// root, may write. (Only a link into the own directory of the user the run
// gives to is followed from there all the same: fs/path_walk.)
[[nodiscard]] ErrorRef linkRefusalByPlace(const LinkPlace& place, std::uint32_t runningUser,
                                          std::string_view link);

// The refusal of the link when it leads to a directory owned by
// targetOwner, or null.
[[nodiscard]] ErrorRef linkRefusalByTarget(const LinkPlace& place, std::uint32_t targetOwner,
                                           std::string_view link);

}  // namespace fshelper
