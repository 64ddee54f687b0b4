// What a failed run of fs.ensureDirWritable left behind, which a rerun may
// finish.
//
// A run that ends after its creation and before its ownership change
// (killed, stopped by its time limit, given a login that is not found)
// leaves the new directory root's, where the user, or anyone who controls
// its place, could have put it as well. A rerun finds a directory that the
// rule of who controls each place (fs/control_rule.h) does not hand to the
// user: a directory of root's that she could have renamed into the path.
// It goes to her all the same when it can give her nothing but an empty
// directory:
//   - it is root's, and has no entries;
//   - no one but root and she could have put it where it is;
//   - no one but root and she may add entries to it, so that it stays
//     empty until the ownership change, which goes through the same handle;
//   - it is no mount's root, whose file system would come with it (a bind
//     mount's root is another place's directory as well).
//
//   if (refused && !emptyLeftoverMayGo(files, groups, reached, uid)) ...
#pragma once

#include <cstdint>

#include "accounts/group_members.h"
#include "fs/ensure.h"
#include "platform/files.h"

namespace fshelper {

// Whether directory, which the rule does not hand to targetUser, may go to
// her as an empty directory that a failed run left. Whatever cannot be
// read counts against it.
[[nodiscard]] bool emptyLeftoverMayGo(sys::Files& files, GroupMembers& groups,
                                      const ReachedDirectory& directory, std::uint32_t targetUser);

}  // namespace fshelper
