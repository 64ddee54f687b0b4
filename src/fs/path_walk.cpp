#include "fs/path_walk.h"

#include <string>

#include "errors/sys_error.h"
#include "fs/link_rule.h"

namespace fshelper {

namespace {

PathWalk::Failed failedWith(unsigned long code) { return PathWalk::Failed{SysError::make(code)}; }

}  // namespace

ErrorRef errorOf(const PathWalk::Lookup& lookup) {
  if (const auto* failed = std::get_if<PathWalk::Failed>(&lookup)) return failed->error;
  if (const auto* refused = std::get_if<PathWalk::Refused>(&lookup)) return refused->error;
  return nullptr;
}

PathWalk::Lookup PathWalk::enter(const sys::FileHandle& dir, std::string_view name, bool mustBeDirectory,
                                 std::string_view shownAs) {
  // Most entries on a path are plain directories: one call.
  Result<std::optional<sys::FileHandle>> directory = sys::openChildDirectory(dir, name);
  if (!directory) return Failed{directory.error()};
  if (std::optional<sys::FileHandle>& opened = *directory; opened.has_value()) {
    return Found{std::move(*opened), true};
  }

  Result<sys::FileHandle> handle = sys::openChild(dir, name);
  if (!handle) return Failed{handle.error()};
  const Result<sys::FileStatus> status = sys::statusOf(*handle);
  if (!status) return Failed{status.error()};
  if (status->kind == sys::FileKind::kSymbolicLink) {
    return follow(dir, *handle, status->owner, mustBeDirectory, shownAs);
  }
  const bool isDirectory = status->kind == sys::FileKind::kDirectory;
  if (mustBeDirectory && !isDirectory) return failedWith(errc::kNotDirectory);
  return Found{std::move(*handle), isDirectory};
}

PathWalk::Lookup PathWalk::follow(const sys::FileHandle& dir, const sys::FileHandle& link,
                                  std::uint32_t linkOwner, bool mustBeDirectory, std::string_view shownAs) {
  if (++linksFollowed_ > sys::kMostLinksFollowed) return failedWith(errc::kTooManyLinks);
  // Who could have put the link here: the status of the directory held for
  // it, whatever has been renamed since.
  const Result<sys::FileStatus> holder = sys::statusOf(dir);
  if (!holder) return Failed{holder.error()};
  const LinkPlace place{.linkOwner = linkOwner,
                        .directoryOwner = holder->owner,
                        .directoryGroup = holder->group,
                        .directoryPermissions = holder->permissions};
  if (ErrorRef refused = refusalByPlace(place, runningUser_, shownAs)) return Refused{std::move(refused)};
  const Result<std::string> text = sys::readLink(link);
  if (!text) return Failed{text.error()};
  // The text is read from the link that was checked, and resolved from the
  // directory that holds it.
  Lookup target = resolveText(dir, *text);
  auto* found = std::get_if<Found>(&target);
  if (found == nullptr) return target;
  if (!found->isDirectory) {
    if (mustBeDirectory) return failedWith(errc::kNotDirectory);
    return target;
  }
  if (!targetDecides(place, runningUser_)) return target;
  const Result<sys::FileStatus> status = sys::statusOf(found->handle);
  if (!status) return Failed{status.error()};
  if (ErrorRef refused = refusalByTarget(place, status->owner, runningUser_, shownAs)) {
    return Refused{std::move(refused)};
  }
  return target;
}

PathWalk::Lookup PathWalk::resolveText(const sys::FileHandle& start, std::string_view text) {
  // A link with an empty text names nothing (and the system makes none).
  if (text.empty()) return failedWith(errc::kNoEntry);
  Found current{start.borrow(), true};
  if (text.front() == '/') {
    Result<sys::FileHandle> top = root();
    if (!top) return Failed{top.error()};
    current = Found{top->borrow(), true};
  }
  std::size_t position = 0;
  for (;;) {
    while (position < text.size() && text[position] == '/') ++position;
    if (position == text.size()) return current;
    std::size_t end = text.find('/', position);
    if (end == std::string_view::npos) end = text.size();
    // A link met on the way is named as far as the text goes to it.
    Lookup next =
        enter(current.handle, text.substr(position, end - position), end < text.size(), text.substr(0, end));
    auto* found = std::get_if<Found>(&next);
    if (found == nullptr) return next;
    current = std::move(*found);
    position = end;
  }
}

PathWalk::Lookup PathWalk::resolve(std::string_view path) {
  if (path.size() > sys::kLongestPath) return failedWith(errc::kNameTooLong);
  return resolveText(sys::FileHandle::workingDirectory(), path);
}

Result<sys::FileHandle> PathWalk::root() {
  if (!root_) {
    Result<sys::FileHandle> opened = sys::openRoot();
    if (!opened) return fail(opened.error());
    root_.emplace(std::move(*opened));
  }
  return root_->borrow();
}

}  // namespace fshelper
