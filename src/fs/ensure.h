// fs.ensureDirWritable: a directory with its missing parents, handed to a user.
//
// The directory is reached by a walk from directory handles (fs/path_walk):
// each missing directory is made in the directory held for its parent and
// opened by its bare name without following a link, and the ownership
// change goes through the handle that the walk ended on. A path swapped
// while the run goes on can neither redirect the creation of what comes
// after it nor the ownership change.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "accounts/group_members.h"
#include "errors/error.h"
#include "fs/control_rule.h"
#include "platform/files.h"

namespace fshelper {

// Read, write and search for the owner, read and search for everyone else,
// less the process's umask.
inline constexpr std::uint32_t kDirMode = 0755;

// How long fs.ensureDirWritable may wait for the file systems, in all.
inline constexpr std::chrono::milliseconds kEnsureTimeLimit{5000};

// Creates dirPath with its missing parents and, for a non-empty userName,
// makes that user the directory's owner. A directory created before a later
// step fails stays. When a file-system call has not come back within
// kEnsureTimeLimit, the run fails as if that call had failed with
// "operation timed out".
[[nodiscard]] Result<void> EnsureDirWritable(std::string_view dirPath, std::string_view userName);

// What fs.ensureDirWritable's work uses of the system: the file system,
// the groups of the account files, the user whose rights it uses, and the
// account lookup (getUidByLogin). The unit tests give an in-memory system.
struct ProvisioningSystem {
  sys::Files& files;
  GroupMembers& groups;
  std::uint32_t runningUser;
  std::function<Result<std::int64_t>(std::string_view)> uidByLogin;
};

// The work of EnsureDirWritable on system, unbounded.
[[nodiscard]] Result<void> ensureDirWritableOn(const ProvisioningSystem& system, std::string_view dirPath,
                                               std::string_view userName);

// The directory createDirWithParents ended on, when the caller asked to
// keep it.
struct ReachedDirectory {
  sys::FileHandle handle;
  // Its status, and its access ACL where it has one.
  DirectoryFacts facts;
  // Whether this run made it, so that it is the run's own to hand over.
  bool made;
  // Everyone who could have put it where the path found it.
  Control control;
};

// Where createDirWithParents ended, when the caller asked to keep it: the
// directory, or, when the directory that this run made there was gone or
// replaced before it could be opened, the error that says so.
using EnsuredDirectory = std::optional<Result<ReachedDirectory>>;

// Makes sure a directory exists at path, creating the missing ancestors
// from the top down with mode. An existing directory is left as it is. A
// failure is the PathOpError of "mkdir" on the first path whose creation
// failed, or on the deepest existing ancestor that is not a directory, or
// the refusal of what the rule does not let the run use on the way.
// targetUser gives the user the run hands the directory to, looked up only
// when a step depends on it.
[[nodiscard]] Result<EnsuredDirectory> createDirWithParents(
    const ProvisioningSystem& system, std::string_view path, std::uint32_t mode, bool keepDirectory,
    std::function<std::optional<std::uint32_t>()> targetUser = nullptr);

// The parent that createDirWithParents makes sure of before creating path:
// the text before the '/' that precedes the last element, trailing slashes
// passed over. Nothing when no '/' precedes the last element or only the
// leading one does. No cleaning: "a//b" gives "a/".
std::optional<std::string_view> parentToCreate(std::string_view path);

// One directory on the way to path: prefix is path up to it, as the parent
// scan cuts it, with the slashes after it that the scan keeps; name is its
// last element. The first step of an absolute path is the root itself when
// its name is empty.
struct ProvisioningStep {
  std::string_view prefix;
  std::string_view name;
  bool trailingSlash;

  friend bool operator==(const ProvisioningStep&, const ProvisioningStep&) = default;
};

// The steps from the top down: path, its parent, the parent's parent, and
// so on, taken in reverse.
std::vector<ProvisioningStep> provisioningSteps(std::string_view path);

}  // namespace fshelper
