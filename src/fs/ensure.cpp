#include "fs/ensure.h"

#include "accounts/account_file.h"
#include "accounts/group_members.h"
#include "errors/path_op_error.h"
#include "errors/sys_error.h"
#include "errors/wrapped_error.h"
#include "fs/creation_proof.h"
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

// The step that the account lookup notes while it runs, so that a stall in
// reading the account file is told from one in the walk's own reading of
// the group and account files, for who is in a group: that one is the
// walk's step, as any other call of it.
constexpr std::uint32_t kAccountLookupStep = ~std::uint32_t{0};

// The step the walk notes for one of its steps: the prefix, which starts
// the path, by its length.
std::uint32_t stepNumber(const ProvisioningStep& step) {
  return static_cast<std::uint32_t>(step.prefix.size());
}

// The step the walk noted last, noted again once the lookup is over.
std::uint32_t walkStep = 0;

void noteWalkStep(std::uint32_t step) {
  walkStep = step;
  sys::noteWorkStep(step);
}

Result<std::int64_t> lookUpNoted(std::string_view userName) {
  sys::noteWorkStep(kAccountLookupStep);
  Result<std::int64_t> uid = getUidByLogin(userName);
  sys::noteWorkStep(walkStep);
  return uid;
}

// The walk and creation, step by step from the top down. Each step first
// looks for its directory as stat would (links followed); from the first
// step that finds none, each is made in the directory held for its parent
// and opened by its bare name, and a creation that fails still counts when
// a directory is there as lstat would see it (another process made it, or
// the name is "." or ".."). Every directory found on the way is judged by
// the rule (fs/control_rule.h) before anything is looked up or made in it.
class Provisioning {
 public:
  Provisioning(const ProvisioningSystem& system, std::uint32_t mode, bool keepDirectory)
      : system_(system),
        mode_(mode),
        keepDirectory_(keepDirectory),
        walk_(system.files, system.groups, system.runningUser) {}

  PathWalk& walk() { return walk_; }

  Result<EnsuredDirectory> run(std::string_view path) {
    const std::vector<ProvisioningStep> steps = provisioningSteps(path);
    const bool absolute = path.starts_with('/');
    if (absolute) noteStep(steps.front());
    Result<PathWalk::Found> start = walk_.start(absolute);
    if (!start) return fail(PathOpError::make("mkdir", steps.front().prefix, start.error()));
    PathWalk::Found current = std::move(*start);
    bool made = false;
    for (std::size_t i = 0; i < steps.size(); ++i) {
      // The root, which exists and is held already.
      if (steps[i].name.empty() && !steps[i].prefix.empty()) continue;
      const bool last = i + 1 == steps.size();
      Result<std::optional<Reached>> next = step(current, steps[i], last);
      if (!next) {
        // The directory this run made for path itself is gone; the
        // ownership change reports it, after the account lookup.
        if (last && lost_) return EnsuredDirectory(fail(lost_));
        return fail(next.error());
      }
      std::optional<Reached>& reached = *next;
      if (!reached.has_value()) return EnsuredDirectory();
      current = std::move(reached->directory);
      made = reached->made;
    }
    if (!keepDirectory_) return EnsuredDirectory();
    return EnsuredDirectory(ReachedDirectory{.handle = std::move(current.handle),
                                             .facts = std::move(current.facts),
                                             .made = made,
                                             .control = std::move(current.control)});
  }

 private:
  struct Reached {
    PathWalk::Found directory;
    bool made;
  };

  // Should a call of the step not come back, the step is what the run
  // reports.
  static void noteStep(const ProvisioningStep& step) { noteWalkStep(stepNumber(step)); }

  // An existing directory found for the step: what the rule lets the run
  // do with it. The last is judged once the user it goes to is known.
  Result<std::optional<Reached>> existing(PathWalk::Found directory, const ProvisioningStep& step,
                                          bool last) {
    if (!last) {
      if (ErrorRef refused = walk_.refusal(directory, Use::kStepInto, step.prefix)) return fail(refused);
    }
    return std::optional<Reached>(Reached{std::move(directory), false});
  }

  // Whether the directory opened after a creation is the one it made.
  bool madeHere(const PathWalk::Found& directory, CreationWindow& window) {
    const Result<sys::FileOrigin> origin = system_.files.originOf(directory.handle);
    window.closedAt(system_.files.stampClock(sys::StampBound::kLatestSoFar));
    return origin && window.made(*origin, directory.facts.status.owner, system_.runningUser);
  }

  // The directory of one step, or nothing when it is the last, was made,
  // and need not be kept.
  Result<std::optional<Reached>> step(const PathWalk::Found& parent, const ProvisioningStep& step,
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
        return existing(std::move(*entry), step, last);
      }
      walk_.setLinksFollowed(linksBefore);
      creating_ = true;
    }
    CreationWindow window;
    window.openedAt(system_.files.stampClock(sys::StampBound::kEarliestFromNow));
    const Result<void> made = system_.files.makeDirectory(parent.handle, step.name, mode_);
    if (made) {
      if (last && !keepDirectory_) return std::optional<Reached>();
      // What was made is what is used: opened by its bare name, a link in
      // its place not followed.
      Result<std::optional<sys::FileHandle>> opened =
          system_.files.openChildDirectory(parent.handle, step.name);
      ErrorRef gone;
      if (!opened) {
        gone = opened.error();
      } else if (std::optional<sys::FileHandle>& handle = *opened; !handle.has_value()) {
        gone = SysError::make(errc::kNotDirectory);
      } else {
        PathWalk::Lookup adopted = walk_.adopt(parent, std::move(*handle), step.prefix);
        if (auto* entry = std::get_if<PathWalk::Found>(&adopted)) {
          // Only what the creation is proved to have made is the run's
          // own; anything else in its place, whoever swapped it in, is
          // judged as any existing directory.
          if (!madeHere(*entry, window)) return existing(std::move(*entry), step, last);
          return std::optional<Reached>(Reached{std::move(*entry), true});
        }
        gone = errorOf(adopted);
      }
      if (last) lost_ = gone;
      return fail(PathOpError::make("mkdir", step.prefix, gone));
    }
    // As lstat sees it: a final link is followed only before a '/'.
    if (step.trailingSlash) {
      PathWalk::Lookup found = walk_.enter(parent, step.name, true, step.prefix);
      if (const auto* refused = std::get_if<PathWalk::Refused>(&found)) return fail(refused->error);
      if (auto* entry = std::get_if<PathWalk::Found>(&found)) return existing(std::move(*entry), step, last);
    } else if (Result<std::optional<sys::FileHandle>> there =
                   system_.files.openChildDirectory(parent.handle, step.name);
               there) {
      if (std::optional<sys::FileHandle>& handle = *there; handle.has_value()) {
        PathWalk::Lookup adopted = walk_.adopt(parent, std::move(*handle), step.prefix);
        if (auto* entry = std::get_if<PathWalk::Found>(&adopted))
          return existing(std::move(*entry), step, last);
      }
    }
    return fail(PathOpError::make("mkdir", step.prefix, made.error()));
  }

  const ProvisioningSystem& system_;
  std::uint32_t mode_;
  bool keepDirectory_;
  PathWalk walk_;
  bool creating_ = false;
  ErrorRef lost_;
};

}  // namespace

Result<EnsuredDirectory> createDirWithParents(const ProvisioningSystem& system, std::string_view path,
                                              std::uint32_t mode, bool keepDirectory,
                                              std::function<std::optional<std::uint32_t>()> targetUser) {
  Provisioning provisioning(system, mode, keepDirectory);
  provisioning.walk().setTargetUser(std::move(targetUser));
  return provisioning.run(path);
}

Result<void> ensureDirWritableOn(const ProvisioningSystem& system, std::string_view dirPath,
                                 std::string_view userName) {
  // The account is looked up once: when the walk first needs to know whom
  // the directory goes to, or after the creation.
  std::optional<Result<std::int64_t>> looked;
  const auto lookup = [&]() -> const Result<std::int64_t>& {
    if (!looked) looked = system.uidByLogin(userName);
    return *looked;
  };
  std::function<std::optional<std::uint32_t>()> targetUser;
  if (!userName.empty()) {
    targetUser = [&lookup]() -> std::optional<std::uint32_t> {
      const Result<std::int64_t>& uid = lookup();
      return uid ? systemUserId(*uid) : std::nullopt;
    };
  }
  Result<EnsuredDirectory> created =
      createDirWithParents(system, dirPath, kDirMode, !userName.empty(), std::move(targetUser));
  if (!created) return fail(formatError("can't create dir %s: %w", dirPath, created.error()));
  // Kept open through the account lookup, whenever a user is named: nothing
  // is resolved by path again.
  const EnsuredDirectory& directory = *created;
  if (userName.empty() || !directory.has_value()) return {};
  return GrantWriteAccess(system.files, system.groups, *directory, dirPath, lookup());
}

namespace {

Result<void> ensureNow(std::string_view dirPath, std::string_view userName) {
  AccountFileGroups groups;
  const ProvisioningSystem system{.files = sys::systemFiles(),
                                  .groups = groups,
                                  .runningUser = sys::effectiveUserId(),
                                  .uidByLogin = lookUpNoted};
  return ensureDirWritableOn(system, dirPath, userName);
}

}  // namespace

Result<void> EnsureDirWritable(std::string_view dirPath, std::string_view userName) {
  // A file system whose server stopped answering costs the caller a bounded
  // wait, not a run that never ends: the work runs in a helper process with
  // memory of its own. (Where the system makes none, the work does not run,
  // and fails as its first creation would, with the system's reason.)
  auto work = [&dirPath, &userName] { return ensureNow(dirPath, userName); };
  // The error of the step that did not come back, as that step would have
  // failed.
  auto describeStall = [&dirPath, &userName](const sys::WorkStall& stall) -> ErrorRef {
    switch (stall.call) {
      case sys::FileCall::kChangeOwner:
        return PathOpError::make("chown", dirPath, stall.cause);
      case sys::FileCall::kOpenFile:
      case sys::FileCall::kReadFile:
        if (stall.step == kAccountLookupStep) {
          return formatError("user %s not found. %w", userName,
                             PathOpError::make(stall.call == sys::FileCall::kOpenFile ? "open" : "read",
                                               kAccountFilePath, stall.cause));
        }
        [[fallthrough]];
      default:
        // Step 0: it never began.
        return formatError(
            "can't create dir %s: %w", dirPath,
            mkdirError(stall.step == 0 ? dirPath : dirPath.substr(0, stall.step), stall.cause));
    }
  };
  // Where the work may wait, in the order it goes there: each step of the
  // walk, then the account file. (The account files read for who is in a
  // group are read within a step, and count as that step.)
  std::vector<sys::WorkPlace> places;
  for (const ProvisioningStep& step : provisioningSteps(dirPath)) {
    places.push_back({.path = step.prefix, .step = stepNumber(step), .call = sys::FileCall::kOpenChild});
  }
  if (!userName.empty()) {
    places.push_back(
        {.path = kAccountFilePath, .step = kAccountLookupStep, .call = sys::FileCall::kOpenFile});
  }
  return sys::boundedFileWork(kEnsureTimeLimit, work, describeStall, places);
}

}  // namespace fshelper
