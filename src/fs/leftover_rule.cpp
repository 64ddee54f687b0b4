/*
 * Decides from the facts and control already gathered before asking the file system through the
 * handle, and refuses at the first condition that fails.
 */
#include "fs/leftover_rule.h"

namespace fshelper {

bool emptyLeftoverMayGo(sys::Files& files, GroupMembers& groups, const ReachedDirectory& directory,
                        std::uint32_t targetUser) {
  constexpr std::uint32_t kRoot = 0;
  if (directory.facts.status.owner != kRoot || directory.facts.status.kind != sys::FileKind::kDirectory)
    return false;
  if (directory.control.firstOtherThan(targetUser) != nullptr) return false;
  Control writers;
  writers.addWriters(directory.facts, groups);
  if (writers.firstOtherThan(targetUser) != nullptr) return false;
  const Result<sys::FileOrigin> origin = files.originOf(directory.handle);
  if (!origin || origin->mountRoot != false) return false;
  // Asked last: with writers limited to root and the target user, no other user can add entries
  // after the answer.
  const Result<bool> empty = files.isEmptyDirectory(directory.handle);
  return empty && *empty;
}

}  // namespace fshelper
