// The path walk of fs.ensureDirWritable: a path resolved one entry at a
// time from directory handles, as the system resolves it (links followed,
// "." and ".." taken physically, at most so many links per path, the
// system's errors), with one rule of its own about links that others could
// have placed (fs/link_rule.h).
//
// The walk names the system only bare entries of directories it holds, so
// what it ends on is what it checked, however the tree changes meanwhile.
//
//   PathWalk walk(sys::effectiveUserId());
//   const PathWalk::Lookup found = walk.enter(parent, "inbox", false, "/srv/alice/inbox");
//   if (const auto* entry = std::get_if<PathWalk::Found>(&found)) ...
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "errors/error.h"
#include "platform/files.h"

namespace fshelper {

class PathWalk {
 public:
  // What a name led to: the object, and whether it is a directory.
  struct Found {
    sys::FileHandle handle;
    bool isDirectory;
  };
  // The system's reason the name led nowhere usable: it is missing, is not
  // a directory where one is needed, its links go round, and so on. A
  // caller may go on to make what is missing.
  struct Failed {
    ErrorRef error;
  };
  // A link that the rule does not follow. Nothing may go on through the
  // name, nor as if it were missing.
  struct Refused {
    ErrorRef error;
  };
  using Lookup = std::variant<Found, Failed, Refused>;

  // runningUser: the user whose rights the walk uses, the effective one.
  explicit PathWalk(std::uint32_t runningUser) : runningUser_(runningUser) {}

  // The entry name of dir as stat would find it: symbolic links followed
  // (each counted against the limit of one path), "." and ".." as the
  // system takes them. mustBeDirectory asks for a directory, as a '/' after
  // the name does. shownAs names the entry in a refused link's text.
  [[nodiscard]] Lookup enter(const sys::FileHandle& dir, std::string_view name, bool mustBeDirectory,
                             std::string_view shownAs);

  // A whole path, from the working directory or, when absolute, the root,
  // as open with O_PATH would resolve it.
  [[nodiscard]] Lookup resolve(std::string_view path);

  // The symbolic links followed so far on the way; a caller that backs out
  // of a step puts the count back.
  int linksFollowed() const { return linksFollowed_; }
  void setLinksFollowed(int count) { linksFollowed_ = count; }

 private:
  Lookup follow(const sys::FileHandle& dir, const sys::FileHandle& link, std::uint32_t linkOwner,
                bool mustBeDirectory, std::string_view shownAs);
  Lookup resolveText(const sys::FileHandle& start, std::string_view text);
  Result<sys::FileHandle> root();

  std::uint32_t runningUser_;
  int linksFollowed_ = 0;
  std::optional<sys::FileHandle> root_;
};

// The error of a lookup that found nothing usable, refused or failed; null
// for one that found its entry.
ErrorRef errorOf(const PathWalk::Lookup& lookup);

}  // namespace fshelper
