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
//   Result<PathWalk::Entry> entry = walk.enter(parent, "inbox", false, "/srv/alice/inbox");
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "errors/error.h"
#include "platform/files.h"

namespace fshelper {

class PathWalk {
 public:
  // What a name led to: the object, and whether it is a directory.
  struct Entry {
    sys::FileHandle handle;
    bool isDirectory;
  };

  // runningUser: the user whose rights the walk uses, the effective one.
  explicit PathWalk(std::uint32_t runningUser) : runningUser_(runningUser) {}

  // The entry name of dir as stat would find it: symbolic links followed
  // (each counted against the limit of one path), "." and ".." as the
  // system takes them. mustBeDirectory asks for a directory, as a '/' after
  // the name does. shownAs names the entry in a refused link's text.
  [[nodiscard]] Result<Entry> enter(const sys::FileHandle& dir, std::string_view name, bool mustBeDirectory,
                                    std::string_view shownAs);

  // A whole path, from the working directory or, when absolute, the root,
  // as open with O_PATH would resolve it.
  [[nodiscard]] Result<Entry> resolve(std::string_view path);

  // The symbolic links followed so far on the way; a caller that backs out
  // of a step puts the count back.
  int linksFollowed() const { return linksFollowed_; }
  void setLinksFollowed(int count) { linksFollowed_ = count; }

  // The refusal that ended the last step that failed on the link rule, or
  // null. Nothing that follows a refusal may go on as if the entry were
  // missing.
  const ErrorRef& refusal() const { return refusal_; }

 private:
  Result<Entry> follow(const sys::FileHandle& dir, const sys::FileHandle& link, std::uint32_t linkOwner,
                       bool mustBeDirectory, std::string_view shownAs);
  // Fails with the refusal, which it keeps.
  std::unexpected<ErrorRef> refuse(ErrorRef refusal);
  Result<Entry> resolveText(const sys::FileHandle& start, std::string_view text);
  Result<sys::FileHandle> root();

  std::uint32_t runningUser_;
  int linksFollowed_ = 0;
  std::optional<sys::FileHandle> root_;
  ErrorRef refusal_;
};

}  // namespace fshelper
