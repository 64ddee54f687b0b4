// The path walk of fs.ensureDirWritable: a path resolved one entry at a
// time from directory handles, as the system resolves it (links followed,
// "." and ".." taken physically, at most so many links per path, the
// system's errors), carrying everyone who could have arranged the path so
// far and judging every step by the rule of fs/control_rule.h.
//
// The walk names the system only bare entries of directories it holds, so
// what it ends on is what it checked, however the tree changes meanwhile.
//
//   AccountFileGroups groups;
//   PathWalk walk(sys::systemFiles(), groups, sys::effectiveUserId());
//   Result<PathWalk::Found> root = walk.start(true);
//   const PathWalk::Lookup found = walk.enter(*root, "inbox", false, "/srv/alice/inbox");
//   if (const auto* entry = std::get_if<PathWalk::Found>(&found)) ...
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "accounts/group_members.h"
#include "errors/error.h"
#include "fs/control_rule.h"
#include "platform/files.h"

namespace fshelper {

class PathWalk {
 public:
  // What a name led to: the object, whether it is a directory, its facts
  // (its status always; the rest only for a directory), and everyone who
  // could have put it where the path found it.
  struct Found {
    sys::FileHandle handle;
    bool isDirectory;
    DirectoryFacts facts;
    Control control;
  };
  // The system's reason the name led nowhere usable: it is missing, is not
  // a directory where one is needed, its links go round, and so on. A
  // caller may go on to make what is missing.
  struct Failed {
    ErrorRef error;
  };
  // What the rule does not let the walk use. Nothing may go on through
  // the name, nor as if it were missing.
  struct Refused {
    ErrorRef error;
  };
  using Lookup = std::variant<Found, Failed, Refused>;

  // runningUser: the user whose rights the walk uses, the effective one.
  PathWalk(sys::Files& files, GroupMembers& groups, std::uint32_t runningUser)
      : files_(files), groups_(groups), runningUser_(runningUser) {}

  // The user the run gives the directory to, asked for only when a step
  // depends on it; nothing when there is none or it cannot be found.
  void setTargetUser(std::function<std::optional<std::uint32_t>()> targetUser) {
    targetUser_ = std::move(targetUser);
  }

  // Where a path starts: the root, or the working directory.
  [[nodiscard]] Result<Found> start(bool absolute);

  // The entry name of dir as stat would find it: symbolic links followed
  // (each counted against the limit of one path), "." and ".." as the
  // system takes them. mustBeDirectory asks for a directory, as a '/' after
  // the name does. shownAs names the entry in a refusal's text, and must
  // last as long as the walk.
  [[nodiscard]] Lookup enter(const Found& dir, std::string_view name, bool mustBeDirectory,
                             std::string_view shownAs);

  // The directory made, which the run opened by its bare name in dir.
  [[nodiscard]] Lookup adopt(const Found& dir, sys::FileHandle made, std::string_view shownAs);

  // The refusal of using directory as use says, or null.
  [[nodiscard]] ErrorRef refusal(const Found& directory, Use use, std::string_view shownAs);

  // A whole path, from the working directory or, when absolute, the root,
  // as open with O_PATH would resolve it.
  [[nodiscard]] Lookup resolve(std::string_view path);

  // The symbolic links followed so far on the way; a caller that backs out
  // of a step puts the count back.
  int linksFollowed() const { return linksFollowed_; }
  void setLinksFollowed(int count) { linksFollowed_ = count; }

  // The user the run gives to, looked up once.
  std::optional<std::uint32_t> targetUser();

 private:
  Lookup found(const Found& dir, sys::FileHandle handle, const sys::FileStatus& status,
               std::string_view shownAs);
  Result<DirectoryFacts> factsOf(const sys::FileHandle& handle, const sys::FileStatus& status,
                                 std::string_view shownAs);
  Lookup follow(const Found& dir, const sys::FileHandle& link, std::uint32_t linkOwner, bool mustBeDirectory,
                std::string_view shownAs);
  Lookup resolveText(Found start, std::string_view text);
  Result<Found> root(const Control& control);

  sys::Files& files_;
  GroupMembers& groups_;
  std::uint32_t runningUser_;
  std::function<std::optional<std::uint32_t>()> targetUser_;
  std::optional<std::optional<std::uint32_t>> target_;
  int linksFollowed_ = 0;
  // The root, opened once, with its status.
  std::optional<std::pair<sys::FileHandle, sys::FileStatus>> root_;
  // The texts of the links followed, which name what lies beyond them.
  std::deque<std::string> linkTexts_;
};

// The error of a lookup that found nothing usable, refused or failed; null
// for one that found its entry.
ErrorRef errorOf(const PathWalk::Lookup& lookup);

}  // namespace fshelper
