/*
 * Simulates a Unix file system in memory, with owners, groups, mode bits, links and a logical
 * clock, so that directory-handling code can run without touching the disk. Nodes sit in one list
 * and refer to each other by index; a handle carries that index, so it still names the same node
 * after a rename. Tests build the tree with unchecked additions, while the path-based calls that
 * take credentials follow kernel-like permission rules. The handle-based calls act for the stored
 * caller: each first passes a gate that advances the clock and can inject a failure, and some then
 * record what they changed.
 */
#include "model_files.h"

#include <algorithm>

#include "errors/sys_error.h"

namespace fshelper::test {

namespace {

// The codes of the table's numbering that the kernel's rules give.
constexpr unsigned long kNotPermitted = 1;
constexpr unsigned long kNoEntry = 2;
constexpr unsigned long kInterrupted = 4;
constexpr unsigned long kAccessDenied = 13;
constexpr unsigned long kExists = 17;
constexpr unsigned long kNotDirectory = 20;
constexpr unsigned long kInvalid = 22;
constexpr unsigned long kTooManyLinks = 62;
// Rights use the layout of one octal mode digit, so may can compare them with the owner, group or
// other digit after a shift.
constexpr std::uint32_t kRead = 4;
constexpr std::uint32_t kWrite = 2;
constexpr std::uint32_t kSearch = 1;
constexpr std::uint32_t kSetGroupId = 02000;
constexpr std::uint32_t kSticky = 01000;
constexpr int kRootNode = 1;
// walkFrom counts a link before it compares, so 40 links are followed and the 41st fails.
constexpr int kMostLinks = 40;

// Empty elements vanish: "/a//b/" gives a and b, and "/" gives nothing, while "." and ".." are
// kept. A leading slash leaves no trace either, so walkFrom has to look at a link's text itself.
// The views point into the characters of the path, which must outlive them.
std::vector<std::string_view> elementsOf(std::string_view path) {
  std::vector<std::string_view> elements;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view element = path.substr(0, slash);
    if (!element.empty()) elements.push_back(element);
    path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
  }
  return elements;
}

ErrorRef code(unsigned long number) { return SysError::make(number); }

// Leaves parent and born unset; make fills them in when it attaches the node.
ModelFiles::Node nodeOf(ModelFiles::Kind kind, std::uint32_t owner, std::uint32_t group, std::uint32_t mode,
                        std::string text = "") {
  ModelFiles::Node made;
  made.kind = kind;
  made.owner = owner;
  made.group = group;
  made.mode = mode;
  made.text = std::move(text);
  return made;
}

}  // namespace

ModelFiles::ModelFiles() {
  nodes_.resize(2);
  // The root is its own parent, so ".." there stays put. The climbing loops in rename and exchange
  // stop at this node and rely on each directory having it as an ancestor.
  nodes_[kRootNode].parent = kRootNode;
}

// The name must be free in the parent: emplace leaves an existing entry as it is, and the new node
// would then not be reachable by path.
int ModelFiles::make(int parent, std::string_view name, Node made) {
  made.parent = parent;
  made.born = clock_;
  nodes_.push_back(std::move(made));
  const int id = nodeCount() - 1;
  node(parent).entries.emplace(std::string(name), id);
  return id;
}

// Neither rights nor the umask apply, so a mode such as 02775 is stored as given. The parent must
// exist already, because find gives -1 otherwise, which is no node. For "/a/b" the last slash is
// at 2, so the parent is find("/a") and the name is b.
int ModelFiles::add(std::string_view path, std::uint32_t owner, std::uint32_t group, std::uint32_t mode) {
  const std::size_t slash = path.rfind('/');
  const int parent = slash == 0 ? kRootNode : find(path.substr(0, slash));
  return make(parent, path.substr(slash + 1), nodeOf(Kind::kDirectory, owner, group, mode));
}

// The text is not examined, so a test can set up a dangling link or a loop.
int ModelFiles::addLink(std::string_view path, std::string_view text, std::uint32_t owner) {
  const std::size_t slash = path.rfind('/');
  const int parent = slash == 0 ? kRootNode : find(path.substr(0, slash));
  return make(parent, path.substr(slash + 1), nodeOf(Kind::kLink, owner, owner, 0777, std::string(text)));
}

int ModelFiles::addFile(std::string_view path, std::uint32_t owner) {
  const std::size_t slash = path.rfind('/');
  const int parent = slash == 0 ? kRootNode : find(path.substr(0, slash));
  return make(parent, path.substr(slash + 1), nodeOf(Kind::kFile, owner, owner, 0644));
}

// Searches by name without checking rights. Links are not followed, and "." and ".." have no
// special meaning. Gives -1 for a missing element and the root for "/".
int ModelFiles::find(std::string_view path) const {
  int at = kRootNode;
  for (const std::string_view element : elementsOf(path)) {
    const Node& here = node(at);
    const auto entry = here.entries.find(element);
    if (entry == here.entries.end()) return -1;
    at = entry->second;
  }
  return at;
}

// Climbs from the node to the root, putting each name in front: "/b", then "/a/b". Gives an empty
// string if a parent on the way does not list the node.
std::string ModelFiles::pathOf(int id) const {
  std::string path;
  for (int at = id; at != kRootNode;) {
    const int parent = node(at).parent;
    const auto& entries = node(parent).entries;
    const auto entry =
        std::find_if(entries.begin(), entries.end(), [at](const auto& named) { return named.second == at; });
    if (entry == entries.end()) return "";
    path = "/" + entry->first + path;
    at = parent;
  }
  return path.empty() ? "/" : path;
}

bool ModelFiles::may(const Credentials& who, int id, std::uint32_t want) const {
  const Node& target = node(id);
  // Root passes for reading and writing whatever the mode says; only search on something other
  // than a directory needs at least one execute bit.
  if (who.uid == 0)
    return (want & kSearch) == 0 || target.kind == Kind::kDirectory || (target.mode & 0111) != 0;
  // Exactly one digit counts, and the owner's comes first: with mode 0077 the owner is refused
  // even though everyone else is allowed. With 0750 a group member has 5, so asking for write and
  // search (3) leaves 5 & 3 = 1 and fails.
  std::uint32_t bits = target.mode & 7;
  if (who.uid == target.owner) {
    bits = (target.mode >> 6) & 7;
  } else if (std::find(who.groups.begin(), who.groups.end(), target.group) != who.groups.end()) {
    bits = (target.mode >> 3) & 7;
  }
  return (bits & want) == want;
}

// The hook runs before the operation looks at the tree, so a change it makes is what the operation
// meets. It also runs before the clock moves: after a stamp of 5, a node the hook adds in the next
// call is born at 5, and one the call itself makes at 6. With stopAt_ at 2, two calls succeed and
// the third and later ones fail.
bool ModelFiles::called(std::string_view call) {
  if (hook_) hook_(call);
  ++clock_;
  return stopAt_ >= 0 && calls_++ >= stopAt_;
}

// The tree and the clock are kept. The hook and the stop point are cleared, so a test has to set
// them after this. madeName_ may stay, since madeIn_ of -1 matches no handle's node.
void ModelFiles::startOver() {
  hook_ = nullptr;
  effects_.clear();
  substituted_.clear();
  madeIn_ = -1;
  made_ = -1;
  stopAt_ = -1;
  calls_ = 0;
}

// Moves the clock without running the hook or using up a counted call. It fails only after a
// counted call has been stopped: with stopAt_ at 2, calls_ must have reached 3.
bool ModelFiles::ticked() {
  ++clock_;
  return stopAt_ >= 0 && calls_ > stopAt_;
}

// A second value of 0 means success. The search right is checked before the name, so a missing
// name in an unsearchable directory gives kAccessDenied, not kNoEntry.
std::pair<int, unsigned long> ModelFiles::lookUp(const Credentials& who, int dir,
                                                 std::string_view name) const {
  const Node& here = node(dir);
  if (here.kind != Kind::kDirectory) return {-1, kNotDirectory};
  if (!may(who, dir, kSearch)) return {-1, kAccessDenied};
  if (name == ".") return {dir, 0};
  if (name == "..") return {here.parent, 0};
  const auto entry = here.entries.find(name);
  if (entry == here.entries.end()) return {-1, kNoEntry};
  return {entry->second, 0};
}

std::pair<int, unsigned long> ModelFiles::walkFrom(const Credentials& who, int at,
                                                   const std::vector<std::string_view>& names,
                                                   int& links) const {
  // Links are followed on the way, as the kernel would, with its limit.
  for (const std::string_view name : names) {
    const auto [next, failed] = lookUp(who, at, name);
    if (failed != 0) return {-1, failed};
    if (node(next).kind == Kind::kLink) {
      if (++links > kMostLinks) return {-1, kTooManyLinks};
      const std::string& text = node(next).text;
      // A relative link starts from the directory that holds it. links is shared with the nested
      // walk, which is what ends a loop of links.
      const auto [target, broken] =
          walkFrom(who, text.starts_with('/') ? kRootNode : at, elementsOf(text), links);
      if (broken != 0) return {-1, broken};
      at = target;
    } else {
      at = next;
    }
    if (node(at).kind != Kind::kDirectory) return {-1, kNotDirectory};
  }
  return {at, 0};
}

// Starts at the root even if the path has no leading slash. The last element is returned
// unresolved, so a link there is not followed; a path without elements, such as "/", is invalid.
std::pair<int, unsigned long> ModelFiles::parentOf(const Credentials& who, std::string_view path,
                                                   std::string& last, bool searchParent) const {
  std::vector<std::string_view> elements = elementsOf(path);
  if (elements.empty()) return {-1, kInvalid};
  last = std::string(elements.back());
  elements.pop_back();
  int links = 0;
  const auto [dir, failed] = walkFrom(who, kRootNode, elements, links);
  if (failed != 0) return {-1, failed};
  // The kernel checks the search right on the parent before it takes the
  // last element's name, whatever comes of it.
  if (searchParent && !may(who, dir, kSearch)) return {-1, kAccessDenied};
  return {dir, 0};
}

// In a sticky directory, write permission is not enough: with mode 01777 owned by root, bob cannot
// remove alice's entry and gets kNotPermitted instead of kAccessDenied.
unsigned long ModelFiles::mayRemove(const Credentials& who, int dir, int entry) const {
  if (!may(who, dir, kWrite | kSearch)) return kAccessDenied;
  const Node& here = node(dir);
  if ((here.mode & kSticky) != 0 && who.uid != 0 && who.uid != here.owner && who.uid != node(entry).owner) {
    return kNotPermitted;
  }
  return 0;
}

// Never replaces an existing target. All checks come before the first change, so a refused rename
// leaves the tree as it was.
unsigned long ModelFiles::rename(const Credentials& who, std::string_view from, std::string_view to) {
  std::string fromName;
  std::string toName;
  const auto [fromDir, fromFailed] = parentOf(who, from, fromName);
  if (fromFailed != 0) return fromFailed;
  const auto [toDir, toFailed] = parentOf(who, to, toName);
  if (toFailed != 0) return toFailed;
  const auto [moved, missing] = lookUp(who, fromDir, fromName);
  if (missing != 0) return missing;
  if (fromName == "." || fromName == ".." || toName == "." || toName == "..") return kInvalid;
  if (lookUp(who, toDir, toName).second == 0) return kExists;
  // A directory is not moved into itself.
  for (int at = toDir;; at = node(at).parent) {
    // Moving /a to /a/b/x climbs from b to a, meets the moved node and is refused; otherwise the
    // subtree would be cut off from the root in a cycle.
    if (at == moved) return kInvalid;
    if (at == kRootNode) break;
  }
  if (const unsigned long refused = mayRemove(who, fromDir, moved)) return refused;
  if (!may(who, toDir, kWrite | kSearch)) return kAccessDenied;
  // A directory that changes parent has its ".." rewritten.
  if (node(moved).kind == Kind::kDirectory && toDir != fromDir && !may(who, moved, kWrite))
    return kAccessDenied;
  node(fromDir).entries.erase(fromName);
  node(toDir).entries.emplace(toName, moved);
  node(moved).parent = toDir;
  return 0;
}

// Both entries must exist, and they may differ in kind. As in rename, nothing changes until every
// check has passed.
unsigned long ModelFiles::exchange(const Credentials& who, std::string_view first, std::string_view second) {
  std::string firstName;
  std::string secondName;
  const auto [firstDir, firstFailed] = parentOf(who, first, firstName);
  if (firstFailed != 0) return firstFailed;
  const auto [secondDir, secondFailed] = parentOf(who, second, secondName);
  if (secondFailed != 0) return secondFailed;
  const auto [a, aMissing] = lookUp(who, firstDir, firstName);
  if (aMissing != 0) return aMissing;
  const auto [b, bMissing] = lookUp(who, secondDir, secondName);
  if (bMissing != 0) return bMissing;
  if (firstName == "." || firstName == ".." || secondName == "." || secondName == "..") return kInvalid;
  // One entry by two paths: nothing to do, and nothing checked.
  if (firstDir == secondDir && firstName == secondName) return 0;
  // Neither entry may contain the other, so both parents are climbed: for /a and /a/b, the second
  // parent is a itself.
  for (int at = secondDir;; at = node(at).parent) {
    if (at == a) return kInvalid;
    if (at == kRootNode) break;
  }
  for (int at = firstDir;; at = node(at).parent) {
    if (at == b) return kInvalid;
    if (at == kRootNode) break;
  }
  if (const unsigned long refused = mayRemove(who, firstDir, a)) return refused;
  if (const unsigned long refused = mayRemove(who, secondDir, b)) return refused;
  if (firstDir != secondDir) {
    if (node(a).kind == Kind::kDirectory && !may(who, a, kWrite)) return kAccessDenied;
    if (node(b).kind == Kind::kDirectory && !may(who, b, kWrite)) return kAccessDenied;
  }
  node(firstDir).entries[firstName] = b;
  node(secondDir).entries[secondName] = a;
  node(a).parent = secondDir;
  node(b).parent = firstDir;
  return 0;
}

unsigned long ModelFiles::makeDirectoryAs(const Credentials& who, std::string_view path, std::uint32_t mode) {
  std::string name;
  const auto [dir, failed] = parentOf(who, path, name);
  if (failed != 0) return failed;
  if (!may(who, dir, kSearch)) return kAccessDenied;
  // An existing name is reported before the write right is checked, so a caller who may only
  // search still learns that it exists.
  if (name == "." || name == ".." || node(dir).entries.contains(name)) return kExists;
  if (!may(who, dir, kWrite)) return kAccessDenied;
  const Node& parent = node(dir);
  // A set-group-ID parent passes on its group and the bit itself. With umask 022, a request for
  // 0777 gives 0755, or 02755 under such a parent.
  const bool inherits = (parent.mode & kSetGroupId) != 0;
  make(dir, name,
       nodeOf(Kind::kDirectory, who.uid, inherits ? parent.group : who.groups.front(),
              (mode & ~umask_ & 0777) | (inherits ? kSetGroupId : 0)));
  return 0;
}

unsigned long ModelFiles::symlinkAs(const Credentials& who, std::string_view text, std::string_view path) {
  std::string name;
  const auto [dir, failed] = parentOf(who, path, name);
  if (failed != 0) return failed;
  if (!may(who, dir, kSearch)) return kAccessDenied;
  if (name == "." || name == ".." || node(dir).entries.contains(name)) return kExists;
  if (!may(who, dir, kWrite)) return kAccessDenied;
  const Node& parent = node(dir);
  make(dir, name,
       nodeOf(Kind::kLink, who.uid, (parent.mode & kSetGroupId) != 0 ? parent.group : who.groups.front(),
              0777, std::string(text)));
  return 0;
}

unsigned long ModelFiles::chmodAs(const Credentials& who, std::string_view path, std::uint32_t mode) {
  // As chmod does, a link at the end is followed: the path is taken as
  // the directory it names.
  std::string name;
  // Adding "/." makes the target itself the parent that parentOf resolves, so final links are
  // followed and anything but a directory fails. The search check is off because changing a mode
  // needs no search right on the target.
  const auto [dir, failed] = parentOf(who, std::string(path) + "/.", name, false);
  if (failed != 0) return failed;
  const int id = dir;
  Node& target = node(id);
  if (who.uid != 0 && who.uid != target.owner) return kNotPermitted;
  const bool member = std::find(who.groups.begin(), who.groups.end(), target.group) != who.groups.end();
  // An owner outside the directory's group loses the bit silently: 02775 is stored as 0775 and the
  // call succeeds.
  if (who.uid != 0 && !member) mode &= ~kSetGroupId;
  target.mode = mode & 07777;
  return 0;
}

// A link at the end is changed itself, not followed. An owner may choose only a group they belong
// to; root may choose any.
unsigned long ModelFiles::chgrpAs(const Credentials& who, std::string_view path, std::uint32_t group) {
  std::string name;
  const auto [dir, failed] = parentOf(who, path, name);
  if (failed != 0) return failed;
  const auto [id, missing] = lookUp(who, dir, name);
  if (missing != 0) return missing;
  Node& target = node(id);
  const bool member = std::find(who.groups.begin(), who.groups.end(), group) != who.groups.end();
  if (who.uid != 0 && (who.uid != target.owner || !member)) return kNotPermitted;
  target.group = group;
  return 0;
}

Result<sys::FileHandle> ModelFiles::openRoot() {
  if (called("openRoot")) return fail(code(kInterrupted));
  return sys::FileHandle(kRootNode, false);
}

Result<std::optional<sys::FileHandle>> ModelFiles::openChildDirectory(const sys::FileHandle& dir,
                                                                      std::string_view name) {
  if (called("openChildDirectory")) return fail(code(kInterrupted));
  const auto [id, failed] = lookUp(caller_, dir.native(), name);
  if (failed != 0) return fail(code(failed));
  // A link or file is a successful answer without a handle, unlike a missing name, which is an
  // error.
  if (node(id).kind != Kind::kDirectory) return std::optional<sys::FileHandle>();
  // Notes when the name last made by makeDirectory now leads to another node, meaning the
  // directory was swapped between making and opening it.
  if (dir.native() == madeIn_ && name == madeName_ && id != made_) substituted_.push_back(id);
  return std::optional<sys::FileHandle>(sys::FileHandle(id, false));
}

// Opens whatever the name holds, including a link itself, which readLink can then read.
Result<sys::FileHandle> ModelFiles::openChild(const sys::FileHandle& dir, std::string_view name) {
  if (called("openChild")) return fail(code(kInterrupted));
  const auto [id, failed] = lookUp(caller_, dir.native(), name);
  if (failed != 0) return fail(code(failed));
  return sys::FileHandle(id, false);
}

// The node index serves as inode on a single device, so two handles compare equal exactly when
// they name the same node.
Result<sys::FileStatus> ModelFiles::statusOf(const sys::FileHandle& handle) {
  if (called("statusOf")) return fail(code(kInterrupted));
  const Node& found = node(handle.native());
  sys::FileKind kind = sys::FileKind::kOther;
  if (found.kind == Kind::kDirectory) kind = sys::FileKind::kDirectory;
  if (found.kind == Kind::kLink) kind = sys::FileKind::kSymbolicLink;
  return sys::FileStatus{.kind = kind,
                         .owner = found.owner,
                         .group = found.group,
                         .permissions = found.mode & 07777,
                         .device = 1,
                         .inode = static_cast<std::uint64_t>(handle.native())};
}

Result<std::string> ModelFiles::readLink(const sys::FileHandle& handle) {
  if (called("readLink")) return fail(code(kInterrupted));
  const Node& found = node(handle.native());
  if (found.kind != Kind::kLink) return fail(code(kInvalid));
  return found.text;
}

Result<void> ModelFiles::makeDirectory(const sys::FileHandle& dir, std::string_view name,
                                       std::uint32_t mode) {
  if (called("makeDirectory")) return fail(code(kInterrupted));
  const int parent = dir.native();
  if (node(parent).kind != Kind::kDirectory) return fail(code(kNotDirectory));
  if (!may(caller_, parent, kSearch)) return fail(code(kAccessDenied));
  if (name.empty()) return fail(code(kNoEntry));
  if (name == "." || name == ".." || node(parent).entries.contains(name)) return fail(code(kExists));
  if (!may(caller_, parent, kWrite)) return fail(code(kAccessDenied));
  const bool inherits = (node(parent).mode & kSetGroupId) != 0;
  const int made =
      make(parent, name,
           nodeOf(Kind::kDirectory, caller_.uid, inherits ? node(parent).group : caller_.groups.front(),
                  (mode & ~umask_ & 0777) | (inherits ? kSetGroupId : 0)));
  // Recorded only once the directory exists, so refused calls leave no effect. The fields set
  // below let openChildDirectory spot a substitute; only the latest directory is remembered.
  effects_.push_back(Effect{.what = Effect::What::kMadeInside, .node = parent, .made = made});
  madeIn_ = parent;
  madeName_ = std::string(name);
  made_ = made;
  return {};
}

Result<void> ModelFiles::changeOwner(const sys::FileHandle& handle, std::uint32_t uid) {
  if (called("changeOwner")) return fail(code(kInterrupted));
  Node& target = node(handle.native());
  // Only root can give a node away; an owner may merely set the owner it already has.
  if (caller_.uid != 0 && !(caller_.uid == target.owner && uid == target.owner))
    return fail(code(kNotPermitted));
  // Must come before the assignment below, which would overwrite the previous owner.
  effects_.push_back(Effect{.what = Effect::What::kOwnerChanged,
                            .node = handle.native(),
                            .uid = uid,
                            .previousOwner = target.owner,
                            .wasEmpty = target.entries.empty()});
  target.owner = uid;
  return {};
}

Result<sys::FileOrigin> ModelFiles::originOf(const sys::FileHandle& handle) {
  if (ticked()) return fail(code(kInterrupted));
  sys::FileOrigin origin;
  // Without birthTimes_ the time stays unset, so callers can be tested on a file system that does
  // not report it.
  if (birthTimes_) origin.born = sys::FileTime{.seconds = node(handle.native()).born, .nanoseconds = 0};
  origin.mountRoot = false;
  return origin;
}

Result<sys::FileTime> ModelFiles::stampClock(sys::StampBound) {
  if (ticked()) return fail(code(kInterrupted));
  return sys::FileTime{.seconds = clock_, .nanoseconds = 0};
}

Result<bool> ModelFiles::isEmptyDirectory(const sys::FileHandle& handle) {
  if (called("isEmptyDirectory")) return fail(code(kInterrupted));
  if (!may(caller_, handle.native(), kRead)) return fail(code(kAccessDenied));
  return node(handle.native()).entries.empty();
}

// The list is only reported: may decides by owner, group and mode bits alone.
Result<std::optional<sys::AccessAcl>> ModelFiles::accessAclOf(const sys::FileHandle& handle) {
  if (called("accessAclOf")) return fail(code(kInterrupted));
  if (!may(caller_, handle.native(), kRead)) return fail(code(kAccessDenied));
  return node(handle.native()).acl;
}

Result<bool> ModelFiles::onProcFileSystem(const sys::FileHandle&) {
  if (called("onProcFileSystem")) return fail(code(kInterrupted));
  return false;
}

}  // namespace fshelper::test
