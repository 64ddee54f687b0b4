#include "fs/ensure.h"

#include "accounts/account_file.h"
#include "errors/path_op_error.h"
#include "errors/sys_error.h"
#include "errors/wrapped_error.h"
#include "fs/path_walk.h"
#include "fs/utils/access_unix.h"
#include "platform/process.h"

namespace fshelper {

std::optional<std::string_view> parentToCreate(std::string_view path) {
  std::size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  std::size_t elementStart = end;
  while (elementStart > 0 && path[elementStart - 1] != '/') --elementStart;
  // elementStart - 1 is the slash before the last element; one at index 0
  // leaves the root, which exists.
  if (elementStart <= 1) return std::nullopt;
  return path.substr(0, elementStart - 1);
}

std::vector<ProvisioningStep> provisioningSteps(std::string_view path) {
  // A loop rather than recursion: a path of tens of thousands of elements
  // must fail cleanly, not exhaust the stack.
  // Counted first, so that the steps are written once, top down, without
  // the copies of a growing list: each page of heap they would pass over
  // costs a fault.
  std::size_t count = 0;
  for (std::optional<std::string_view> prefix = path; prefix; prefix = parentToCreate(*prefix)) ++count;
  std::vector<ProvisioningStep> steps(count);
  for (std::optional<std::string_view> prefix = path; prefix; prefix = parentToCreate(*prefix)) {
    std::size_t end = prefix->size();
    while (end > 0 && (*prefix)[end - 1] == '/') --end;
    std::size_t start = end;
    while (start > 0 && (*prefix)[start - 1] != '/') --start;
    steps[--count] = {*prefix, prefix->substr(start, end - start), end < prefix->size()};
  }
  return steps;
}

namespace {

ErrorRef mkdirError(std::string_view path, ErrorRef cause) {
  return PathOpError::make("mkdir", path, std::move(cause));
}

ErrorRef mkdirError(std::string_view path, unsigned long code) {
  return mkdirError(path, SysError::make(code));
}

// The walk and creation, step by step from the top down. Each step first
// looks for its directory as stat would (links followed); from the first
// step that finds none, each is made in the directory held for its parent
// and opened by its bare name, and a creation that fails still counts when
// a directory is there as lstat would see it (another process made it, or
// the name is "." or "..").
class Provisioning {
 public:
  Provisioning(std::uint32_t mode, bool keepDirectory)
      : mode_(mode), keepDirectory_(keepDirectory), walk_(sys::effectiveUserId()) {}

  Result<EnsuredDirectory> run(std::string_view path) {
    const std::vector<ProvisioningStep> steps = provisioningSteps(path);
    sys::FileHandle current = sys::FileHandle::workingDirectory();
    if (path.starts_with('/')) {
      noteStep(steps.front());
      Result<sys::FileHandle> root = sys::openRoot();
      if (!root) return fail(PathOpError::make("mkdir", steps.front().prefix, root.error()));
      current = std::move(*root);
    }
    for (std::size_t i = 0; i < steps.size(); ++i) {
      // The root, which exists and is held already.
      if (steps[i].name.empty() && !steps[i].prefix.empty()) continue;
      const bool last = i + 1 == steps.size();
      Result<std::optional<sys::FileHandle>> next = step(current, steps[i], last);
      if (!next) {
        // The directory this run made for path itself is gone; the
        // ownership change reports it, after the account lookup.
        if (last && lost_) return EnsuredDirectory(fail(lost_));
        return fail(next.error());
      }
      std::optional<sys::FileHandle>& directory = *next;
      if (!directory.has_value()) return EnsuredDirectory();
      current = std::move(*directory);
    }
    if (!keepDirectory_) return EnsuredDirectory();
    return EnsuredDirectory(std::move(current));
  }

 private:
  // Should a call of the step not come back, the step is what the run
  // reports: the prefix, which starts the path, by its length.
  static void noteStep(const ProvisioningStep& step) {
    sys::noteWorkStep(static_cast<std::uint32_t>(step.prefix.size()));
  }

  // The directory of one step, or nothing when it is the last, was made,
  // and need not be kept.
  Result<std::optional<sys::FileHandle>> step(const sys::FileHandle& parent, const ProvisioningStep& step,
                                              bool last) {
    // The system takes no longer path, whether to look it up or to make it.
    if (step.prefix.size() > sys::kLongestPath) return fail(mkdirError(step.prefix, errc::kNameTooLong));
    noteStep(step);
    const int linksBefore = walk_.linksFollowed();
    if (!creating_) {
      PathWalk::Lookup found = walk_.enter(parent, step.name, step.trailingSlash, step.prefix);
      if (const auto* refused = std::get_if<PathWalk::Refused>(&found)) return fail(refused->error);
      if (auto* entry = std::get_if<PathWalk::Found>(&found)) {
        if (!entry->isDirectory) return fail(mkdirError(step.prefix, errc::kNotDirectory));
        return std::optional<sys::FileHandle>(std::move(entry->handle));
      }
      walk_.setLinksFollowed(linksBefore);
      creating_ = true;
    }
    const Result<void> made = sys::makeDirectory(parent, step.name, mode_);
    if (made) {
      if (last && !keepDirectory_) return std::optional<sys::FileHandle>();
      // What was made is what is used: opened by its bare name, a link in
      // its place not followed.
      Result<std::optional<sys::FileHandle>> opened = sys::openChildDirectory(parent, step.name);
      ErrorRef gone;
      if (!opened) {
        gone = opened.error();
      } else if (!*opened) {
        gone = SysError::make(errc::kNotDirectory);
      } else {
        return opened;
      }
      if (last) lost_ = gone;
      return fail(PathOpError::make("mkdir", step.prefix, gone));
    }
    // As lstat sees it: a final link is followed only before a '/'.
    if (step.trailingSlash) {
      PathWalk::Lookup found = walk_.enter(parent, step.name, true, step.prefix);
      if (const auto* refused = std::get_if<PathWalk::Refused>(&found)) return fail(refused->error);
      if (auto* entry = std::get_if<PathWalk::Found>(&found)) {
        return std::optional<sys::FileHandle>(std::move(entry->handle));
      }
    } else if (Result<std::optional<sys::FileHandle>> existing = sys::openChildDirectory(parent, step.name);
               existing && *existing) {
      return existing;
    }
    return fail(PathOpError::make("mkdir", step.prefix, made.error()));
  }

  std::uint32_t mode_;
  bool keepDirectory_;
  PathWalk walk_;
  bool creating_ = false;
  ErrorRef lost_;
};

}  // namespace

Result<EnsuredDirectory> createDirWithParents(std::string_view path, std::uint32_t mode, bool keepDirectory) {
  return Provisioning(mode, keepDirectory).run(path);
}

namespace {

Result<void> ensureNow(std::string_view dirPath, std::string_view userName) {
  Result<EnsuredDirectory> created = createDirWithParents(dirPath, kDirMode, !userName.empty());
  if (!created) return fail(formatError("can't create dir %s: %w", dirPath, created.error()));
  // Kept open through the account lookup, whenever a user is named: nothing
  // is resolved by path again.
  const EnsuredDirectory& directory = *created;
  if (userName.empty() || !directory.has_value()) return {};
  return GrantWriteAccess(*directory, dirPath, userName);
}

}  // namespace

Result<void> EnsureDirWritable(std::string_view dirPath, std::string_view userName) {
  // A file system whose server stopped answering costs the caller a bounded
  // wait, not a run that never ends: the work runs in a helper process with
  // memory of its own. (Where the system makes no process at all, it runs
  // here, with no bound.)
  auto work = [&dirPath, &userName] { return ensureNow(dirPath, userName); };
  // The error of the step that did not come back, as that step would have
  // failed.
  auto describeStall = [&dirPath, &userName](const sys::WorkStall& stall) -> ErrorRef {
    switch (stall.call) {
      case sys::FileCall::kChangeOwner:
        return PathOpError::make("chown", dirPath, stall.cause);
      case sys::FileCall::kOpenFile:
      case sys::FileCall::kReadFile:
        return formatError("user %s not found. %w", userName,
                           PathOpError::make(stall.call == sys::FileCall::kOpenFile ? "open" : "read",
                                             kAccountFilePath, stall.cause));
      default:
        return formatError("can't create dir %s: %w", dirPath,
                           mkdirError(dirPath.substr(0, stall.step), stall.cause));
    }
  };
  return sys::boundedFileWork(kEnsureTimeLimit, work, describeStall);
}

}  // namespace fshelper
