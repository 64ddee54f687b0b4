#include "fs/path_walk.h"

#include <string>

#include "errors/sys_error.h"
#include "fs/link_rule.h"

namespace fshelper {

Result<PathWalk::Entry> PathWalk::enter(const sys::FileHandle& dir, std::string_view name,
                                        bool mustBeDirectory, std::string_view shownAs) {
  // Most entries on a path are plain directories: one call.
  Result<std::optional<sys::FileHandle>> directory = sys::openChildDirectory(dir, name);
  if (!directory) return fail(directory.error());
  if (std::optional<sys::FileHandle>& opened = *directory; opened.has_value()) {
    return Entry{std::move(*opened), true};
  }

  Result<sys::FileHandle> handle = sys::openChild(dir, name);
  if (!handle) return fail(handle.error());
  const Result<sys::FileStatus> status = sys::statusOf(*handle);
  if (!status) return fail(status.error());
  if (status->kind == sys::FileKind::kSymbolicLink) {
    return follow(dir, *handle, status->owner, mustBeDirectory, shownAs);
  }
  const bool isDirectory = status->kind == sys::FileKind::kDirectory;
  if (mustBeDirectory && !isDirectory) return fail(SysError::make(errc::kNotDirectory));
  return Entry{std::move(*handle), isDirectory};
}

Result<PathWalk::Entry> PathWalk::follow(const sys::FileHandle& dir, const sys::FileHandle& link,
                                         std::uint32_t linkOwner, bool mustBeDirectory,
                                         std::string_view shownAs) {
  if (++linksFollowed_ > sys::kMostLinksFollowed) return fail(SysError::make(errc::kTooManyLinks));
  // Who could have put the link here: the status of the directory held for
  // it, whatever has been renamed since.
  const Result<sys::FileStatus> holder = sys::statusOf(dir);
  if (!holder) return fail(holder.error());
  const LinkPlace place{.linkOwner = linkOwner,
                        .directoryOwner = holder->owner,
                        .directoryGroup = holder->group,
                        .directoryPermissions = holder->permissions};
  if (ErrorRef refused = refusalByPlace(place, runningUser_, shownAs)) return refuse(std::move(refused));
  const Result<std::string> text = sys::readLink(link);
  if (!text) return fail(text.error());
  // The text is read from the link that was checked, and resolved from the
  // directory that holds it.
  Result<Entry> target = resolveText(dir, *text);
  if (!target) return target;
  if (!target->isDirectory) {
    if (mustBeDirectory) return fail(SysError::make(errc::kNotDirectory));
    return target;
  }
  if (!targetDecides(place, runningUser_)) return target;
  const Result<sys::FileStatus> status = sys::statusOf(target->handle);
  if (!status) return fail(status.error());
  if (ErrorRef refused = refusalByTarget(place, status->owner, runningUser_, shownAs)) {
    return refuse(std::move(refused));
  }
  return target;
}

std::unexpected<ErrorRef> PathWalk::refuse(ErrorRef refusal) {
  refusal_ = refusal;
  return fail(std::move(refusal));
}

Result<PathWalk::Entry> PathWalk::resolveText(const sys::FileHandle& start, std::string_view text) {
  // A link with an empty text names nothing (and the system makes none).
  if (text.empty()) return fail(SysError::make(errc::kNoEntry));
  Entry current{start.borrow(), true};
  if (text.front() == '/') {
    Result<sys::FileHandle> top = root();
    if (!top) return fail(top.error());
    current = Entry{top->borrow(), true};
  }
  std::size_t position = 0;
  for (;;) {
    while (position < text.size() && text[position] == '/') ++position;
    if (position == text.size()) return current;
    std::size_t end = text.find('/', position);
    if (end == std::string_view::npos) end = text.size();
    // A link met on the way is named as far as the text goes to it.
    Result<Entry> next =
        enter(current.handle, text.substr(position, end - position), end < text.size(), text.substr(0, end));
    if (!next) return next;
    current = std::move(*next);
    position = end;
  }
}

Result<PathWalk::Entry> PathWalk::resolve(std::string_view path) {
  if (path.size() > sys::kLongestPath) return fail(SysError::make(errc::kNameTooLong));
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
