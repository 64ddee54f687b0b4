// Whether the directory walk of fs.ensureDirWritable may follow a symbolic
// link, judged by everyone who could have put the link where it is.
//
// A link's text is its owner's, but its place is chosen by whoever may
// rename the entries of the directory that holds it: renaming or moving a
// link takes write access to the directories, never to the link. A link of
// root's that a user has renamed to the user's inbox leads where root once
// meant it to, now at the user's choice. So a link is judged by its owner,
// by the owner of the directory that holds it and, where a group or
// everyone may write that directory, by all of them, unless the sticky bit
// limits renaming to the owners of the link and of the directory. Root and
// the running user are trusted; every other user who could have placed the
// link must own the directory it leads to. A directory that a group or
// everyone may write without the sticky bit gives no way to tell who placed
// a link, so a link there is not followed. In a sticky world-writable
// directory the kernel's own rule holds as well (fs.protected_symlinks): a
// link owned by neither the running user nor the directory's owner is not
// followed, wherever it leads.
//
//   const LinkPlace place{.linkOwner = 0, .directoryOwner = 4242, ...};
//   if (ErrorRef refused = refusalByPlace(place, runningUser, "/srv/alice/inbox")) ...;
//   if (targetDecides(place, runningUser)) ... refusalByTarget(place, ownerOfTarget, ...);
#pragma once

#include <cstdint>
#include <string_view>

#include "errors/error.h"

namespace fshelper {

// A symbolic link's owner, and the directory that holds it.
struct LinkPlace {
  std::uint32_t linkOwner;
  std::uint32_t directoryOwner;
  std::uint32_t directoryGroup;
  // The directory's permission bits (07777).
  std::uint32_t directoryPermissions;
};

// The refusal of the link at place whatever it leads to, or null. link
// names the link in the refusal's text.
[[nodiscard]] ErrorRef refusalByPlace(const LinkPlace& place, std::uint32_t runningUser,
                                      std::string_view link);

// Whether a user other than root and runningUser could have placed the
// link, so that the owner of the directory it leads to decides.
bool targetDecides(const LinkPlace& place, std::uint32_t runningUser);

// The refusal of the link at place, which refusalByPlace let pass, when it
// leads to a directory owned by targetOwner; or null.
[[nodiscard]] ErrorRef refusalByTarget(const LinkPlace& place, std::uint32_t targetOwner,
                                       std::uint32_t runningUser, std::string_view link);

}  // namespace fshelper
