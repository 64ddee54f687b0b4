#include "fs/path_walk.h"

#include <string>

#include "errors/refused_error.h"
#include "errors/sys_error.h"

namespace fshelper {

namespace {

PathWalk::Failed failedWith(unsigned long code) { return PathWalk::Failed{SysError::make(code)}; }

}  // namespace

ErrorRef errorOf(const PathWalk::Lookup& lookup) {
  if (const auto* failed = std::get_if<PathWalk::Failed>(&lookup)) return failed->error;
  if (const auto* refused = std::get_if<PathWalk::Refused>(&lookup)) return refused->error;
  return nullptr;
}

std::optional<std::uint32_t> PathWalk::targetUser() {
  if (!target_) target_ = targetUser_ ? targetUser_() : std::nullopt;
  return *target_;
}

Result<DirectoryFacts> PathWalk::factsOf(const sys::FileHandle& handle, const sys::FileStatus& status,
                                         std::string_view shownAs) {
  DirectoryFacts facts{.status = status, .acl = std::nullopt, .aclUnreadable = false, .shown = shownAs};
  // An ACL lets others than the owner write only where the group bits,
  // its mask, let the group write: only there is it read.
  if (status.kind == sys::FileKind::kDirectory && (status.permissions & sys::permission::kGroupWrite) != 0) {
    Result<std::optional<sys::AccessAcl>> acl = files_.accessAclOf(handle);
    if (acl) {
      facts.acl = std::move(*acl);
    } else {
      facts.aclUnreadable = true;
    }
  }
  return facts;
}

PathWalk::Lookup PathWalk::found(const Found& dir, sys::FileHandle handle, const sys::FileStatus& status,
                                 std::string_view shownAs) {
  Result<DirectoryFacts> facts = factsOf(handle, status, shownAs);
  if (!facts) return Failed{facts.error()};
  Control control = dir.control;
  control.addRenamers(dir.facts, *facts, groups_);
  const bool isDirectory = status.kind == sys::FileKind::kDirectory;
  return Found{std::move(handle), isDirectory, std::move(*facts), std::move(control)};
}

Result<PathWalk::Found> PathWalk::start(bool absolute) {
  if (absolute) return root(Control{});
  sys::FileHandle here = files_.workingDirectory();
  const Result<sys::FileStatus> status = files_.statusOf(here);
  if (!status) return fail(status.error());
  Result<DirectoryFacts> facts = factsOf(here, *status, ".");
  if (!facts) return fail(facts.error());
  return Found{std::move(here), true, std::move(*facts), Control{}};
}

PathWalk::Lookup PathWalk::enter(const Found& dir, std::string_view name, bool mustBeDirectory,
                                 std::string_view shownAs) {
  // Most entries on a path are plain directories: one call to open, one
  // for the status that the rule needs.
  Result<std::optional<sys::FileHandle>> directory = files_.openChildDirectory(dir.handle, name);
  if (!directory) return Failed{directory.error()};
  if (std::optional<sys::FileHandle>& opened = *directory; opened.has_value()) {
    const Result<sys::FileStatus> status = files_.statusOf(*opened);
    if (!status) return Failed{status.error()};
    return found(dir, std::move(*opened), *status, shownAs);
  }

  Result<sys::FileHandle> handle = files_.openChild(dir.handle, name);
  if (!handle) return Failed{handle.error()};
  const Result<sys::FileStatus> status = files_.statusOf(*handle);
  if (!status) return Failed{status.error()};
  if (status->kind == sys::FileKind::kSymbolicLink) {
    return follow(dir, *handle, status->owner, mustBeDirectory, shownAs);
  }
  if (mustBeDirectory && status->kind != sys::FileKind::kDirectory) return failedWith(errc::kNotDirectory);
  return found(dir, std::move(*handle), *status, shownAs);
}

PathWalk::Lookup PathWalk::adopt(const Found& dir, sys::FileHandle made, std::string_view shownAs) {
  const Result<sys::FileStatus> status = files_.statusOf(made);
  if (!status) return Failed{status.error()};
  return found(dir, std::move(made), *status, shownAs);
}

ErrorRef PathWalk::refusal(const Found& directory, Use use, std::string_view shownAs) {
  const std::uint32_t owner = directory.facts.status.owner;
  ErrorRef refused = directoryRefusal(directory.control, owner, std::nullopt, use, shownAs);
  // The account is looked up only when the answer depends on it.
  if (refused && targetUser_)
    refused = directoryRefusal(directory.control, owner, targetUser(), use, shownAs);
  return refused;
}

PathWalk::Lookup PathWalk::follow(const Found& dir, const sys::FileHandle& link, std::uint32_t linkOwner,
                                  bool mustBeDirectory, std::string_view shownAs) {
  if (++linksFollowed_ > sys::kMostLinksFollowed) return failedWith(errc::kTooManyLinks);
  // A link on the proc file system has the owner the kernel gives it and
  // names what a process holds: nothing of it says who placed it.
  const Result<bool> onProc = files_.onProcFileSystem(dir.handle);
  if (!onProc) return Failed{onProc.error()};
  if (*onProc) return Refused{RefusedError::linkOnProc(shownAs)};
  Control local;
  sys::FileStatus linkStatus;
  linkStatus.kind = sys::FileKind::kSymbolicLink;
  linkStatus.owner = linkOwner;
  const DirectoryFacts linkFacts{
      .status = linkStatus, .acl = std::nullopt, .aclUnreadable = false, .shown = shownAs};
  local.addRenamers(dir.facts, linkFacts, groups_);
  const LinkPlace place{
      .linkOwner = linkOwner, .directory = &dir.facts, .above = &dir.control, .local = &local};
  if (ErrorRef refused = stickyLinkRefusal(place, runningUser_, shownAs)) return Refused{std::move(refused)};
  // Refused where it lies, unless it leads to the own directory of the
  // user the run gives to: only then is it read and resolved regardless.
  ErrorRef byPlace = linkRefusalByPlace(place, runningUser_, shownAs);
  if (byPlace && !targetUser_) return Refused{std::move(byPlace)};
  Result<std::string> text = files_.readLink(link);
  if (!text) {
    if (byPlace) return Refused{std::move(byPlace)};
    return Failed{text.error()};
  }
  const std::string& kept = linkTexts_.emplace_back(std::move(*text));
  // The text is read from the link that was checked, and resolved from the
  // directory that holds it; whoever placed the link arranged where it
  // leads as well.
  Found from{dir.handle.borrow(), true, dir.facts, dir.control};
  from.control.addAll(local);
  from.control.addUser(linkOwner, dir.facts.shown);
  Lookup target = resolveText(std::move(from), kept);
  auto* reached = std::get_if<Found>(&target);
  // A link into her own directory is followed wherever it lies and
  // whoever could have placed it, as her own directory is handed to her
  // wherever it lies: that costs nobody anything. What lies beyond it is
  // judged with everyone who could have placed the link. The account is
  // looked up only when the answer depends on it.
  const auto intoTargetUsers = [&] {
    return reached != nullptr && reached->isDirectory && targetUser_ &&
           targetUser() == reached->facts.status.owner;
  };
  if (byPlace) {
    if (intoTargetUsers()) return target;
    return Refused{std::move(byPlace)};
  }
  if (reached == nullptr) return target;
  if (!reached->isDirectory) {
    if (mustBeDirectory) return failedWith(errc::kNotDirectory);
    return target;
  }
  if (ErrorRef refused = linkRefusalByTarget(place, reached->facts.status.owner, shownAs)) {
    if (intoTargetUsers()) return target;
    return Refused{std::move(refused)};
  }
  return target;
}

PathWalk::Lookup PathWalk::resolveText(Found start, std::string_view text) {
  // A link with an empty text names nothing (and the system makes none).
  if (text.empty()) return failedWith(errc::kNoEntry);
  Found current = std::move(start);
  if (text.front() == '/') {
    Result<Found> top = root(current.control);
    if (!top) return Failed{top.error()};
    current = std::move(*top);
  }
  std::size_t position = 0;
  for (;;) {
    while (position < text.size() && text[position] == '/') ++position;
    if (position == text.size()) return current;
    std::size_t end = text.find('/', position);
    if (end == std::string_view::npos) end = text.size();
    // A link met on the way is named as far as the text goes to it.
    Lookup next =
        enter(current, text.substr(position, end - position), end < text.size(), text.substr(0, end));
    auto* found = std::get_if<Found>(&next);
    if (found == nullptr) return next;
    // Nothing is made or handed over on the way: where a link leads is
    // judged where it ends, and a caller judges what it uses.
    current = std::move(*found);
    position = end;
  }
}

PathWalk::Lookup PathWalk::resolve(std::string_view path) {
  if (path.size() > sys::kLongestPath) return failedWith(errc::kNameTooLong);
  Result<Found> from = start(path.starts_with('/'));
  if (!from) return Failed{from.error()};
  return resolveText(std::move(*from), path);
}

Result<PathWalk::Found> PathWalk::root(const Control& control) {
  if (!root_) {
    Result<sys::FileHandle> opened = files_.openRoot();
    if (!opened) return fail(opened.error());
    const Result<sys::FileStatus> status = files_.statusOf(*opened);
    if (!status) return fail(status.error());
    root_.emplace(std::move(*opened), *status);
  }
  const auto& [handle, status] = *root_;
  Result<DirectoryFacts> facts = factsOf(handle, status, "/");
  if (!facts) return fail(facts.error());
  return Found{handle.borrow(), true, std::move(*facts), control};
}

}  // namespace fshelper
