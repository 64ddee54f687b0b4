// An in-memory file system behind the seam (sys::Files), with owners,
// groups, permission bits with the set-group-id and sticky bits, symbolic
// links, and the kernel's permission rules for lookup, mkdir, chown, chmod,
// rename and exchange: the directory walk runs against it as any user,
// without root, and a test can change the tree between any two of its
// calls.
//
// Objects are numbered; a handle holds the number and owns nothing.
// Nothing is ever freed: a renamed-away directory stays where handles
// reach it. Errors are the system's, as SysError codes.
//
// The model's kernel keeps a clock that moves on with every call of the
// walk, and stamps each object it makes (for the walk, for a mover, or
// planted) with the clock's time: its birth time, which only a creation
// sets. Reading the clock or an object's origin moves the clock on too, but
// lets no move in before it (beforeEachCall): a move there changes nothing
// those reads see, and is the same as one before the call after them.
//
//   ModelFiles fs;
//   fs.add("/srv", 0, 0, 0755);
//   fs.addLink("/srv/l", "/srv", 4242);
//   fs.as({4242, {4242}});                 // the walk's user
//   EXPECT_EQ(fs.rename({4242, {4242}}, "/srv/l", "/srv/m"), 0);
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"

namespace fshelper::test {

// A user with the groups it is in (the first its primary group).
struct Credentials {
  std::uint32_t uid = 0;
  std::vector<std::uint32_t> groups = {0};
};

class ModelFiles final : public sys::Files {
 public:
  enum class Kind : std::uint8_t { kDirectory, kLink, kFile };
  struct Node {
    Kind kind = Kind::kDirectory;
    std::uint32_t owner = 0;
    std::uint32_t group = 0;
    std::uint32_t mode = 0755;
    int parent = 0;
    std::map<std::string, int, std::less<>> entries;
    std::string text;
    std::optional<sys::AccessAcl> acl;
    std::int64_t born = 0;
  };
  // A call the walk made that changed the tree: a directory made inside
  // node parent (as node made), or node given to uid.
  // For an ownership change, also the owner before it and whether the
  // directory had no entries then.
  struct Effect {
    enum class What : std::uint8_t { kMadeInside, kOwnerChanged } what;
    int node;
    int made = -1;
    std::uint32_t uid = 0;
    std::uint32_t previousOwner = 0;
    bool wasEmpty = false;
  };

  ModelFiles();

  // Building, as root, without checks. path is absolute and its parent
  // exists. Each gives the new node.
  int add(std::string_view path, std::uint32_t owner, std::uint32_t group, std::uint32_t mode);
  int addLink(std::string_view path, std::string_view text, std::uint32_t owner);
  int addFile(std::string_view path, std::uint32_t owner);

  // The node at an absolute path without following links, or -1.
  int find(std::string_view path) const;
  const Node& node(int id) const { return nodes_[static_cast<std::size_t>(id)]; }
  Node& node(int id) { return nodes_[static_cast<std::size_t>(id)]; }
  int nodeCount() const { return static_cast<int>(nodes_.size()); }
  // The path of a directory from the root, by its parents; "" when it is
  // no longer in the tree.
  std::string pathOf(int id) const;

  // Who the walk runs as, its umask, and where relative paths start.
  void as(Credentials caller) { caller_ = std::move(caller); }
  void setUmask(std::uint32_t umask) { umask_ = umask; }
  void setWorkingDirectory(int id) { cwd_ = id; }
  // Whether originOf reports birth times, as most file systems do.
  void keepBirthTimes(bool keep) { birthTimes_ = keep; }

  // Runs before each call of the walk, with the call's name.
  void beforeEachCall(std::function<void(std::string_view call)> hook) { hook_ = std::move(hook); }
  // Fails every call of the walk from the one numbered call on (the first
  // is 0, counted as beforeEachCall counts them) with "interrupted system
  // call": the run stops there as one killed would, with what it did
  // before done.
  void stopAt(int call) { stopAt_ = call; }
  // Forgets the walk's calls so far (their effects, the stop, the hook),
  // keeping the tree as they left it: for another run on it.
  void startOver();
  const std::vector<Effect>& effects() const { return effects_; }
  std::vector<Effect> takeEffects() { return std::move(effects_); }
  // Directories that the walk opened by the name it had just made, when a
  // move had put another in the place of the one it made.
  const std::vector<int>& substituted() const { return substituted_; }

  // Moves that a user may make between the walk's calls, by absolute
  // paths (no link followed on the last element, the rest resolved as the
  // user would). Each gives 0 or the SysError code the kernel would.
  unsigned long rename(const Credentials& who, std::string_view from, std::string_view to);
  unsigned long exchange(const Credentials& who, std::string_view first, std::string_view second);
  unsigned long makeDirectoryAs(const Credentials& who, std::string_view path, std::uint32_t mode);
  unsigned long symlinkAs(const Credentials& who, std::string_view text, std::string_view path);
  unsigned long chmodAs(const Credentials& who, std::string_view path, std::uint32_t mode);
  unsigned long chgrpAs(const Credentials& who, std::string_view path, std::uint32_t group);

  // sys::Files, as the caller set with as().
  Result<sys::FileHandle> openRoot() override;
  Result<std::optional<sys::FileHandle>> openChildDirectory(const sys::FileHandle& dir,
                                                            std::string_view name) override;
  Result<sys::FileHandle> openChild(const sys::FileHandle& dir, std::string_view name) override;
  Result<sys::FileStatus> statusOf(const sys::FileHandle& handle) override;
  Result<std::string> readLink(const sys::FileHandle& handle) override;
  Result<void> makeDirectory(const sys::FileHandle& dir, std::string_view name, std::uint32_t mode) override;
  Result<void> changeOwner(const sys::FileHandle& handle, std::uint32_t uid) override;
  Result<sys::FileOrigin> originOf(const sys::FileHandle& handle) override;
  Result<sys::FileTime> stampClock(sys::StampBound bound) override;
  Result<bool> isEmptyDirectory(const sys::FileHandle& handle) override;
  Result<std::optional<sys::AccessAcl>> accessAclOf(const sys::FileHandle& handle) override;
  Result<bool> onProcFileSystem(const sys::FileHandle& handle) override;
  sys::FileHandle workingDirectory() override { return sys::FileHandle(cwd_, false); }

  // Whether who may read (4), write (2) or search (1) node, as the
  // kernel's permission check says.
  bool may(const Credentials& who, int id, std::uint32_t want) const;

 private:
  // Whether the call must fail, as stopAt says; moves the clock on.
  bool called(std::string_view call);
  // The same for the calls that let no move in before them.
  bool ticked();
  // The entry name of dir for a caller: the node, or a code.
  std::pair<int, unsigned long> lookUp(const Credentials& who, int dir, std::string_view name) const;
  // The directory that holds the last element of path, resolved as who
  // would, following links; with the last element.
  // searchParent: whether who must be able to search it, as to take a
  // name in it.
  std::pair<int, unsigned long> parentOf(const Credentials& who, std::string_view path, std::string& last,
                                         bool searchParent = true) const;
  // The directory that names lead to from directory at, links followed
  // and counted in links.
  std::pair<int, unsigned long> walkFrom(const Credentials& who, int at,
                                         const std::vector<std::string_view>& names, int& links) const;
  unsigned long mayRemove(const Credentials& who, int dir, int entry) const;
  int make(int parent, std::string_view name, Node node);

  std::vector<Node> nodes_;
  Credentials caller_;
  std::uint32_t umask_ = 022;
  int cwd_ = 1;
  std::int64_t clock_ = 0;
  bool birthTimes_ = true;
  int stopAt_ = -1;
  int calls_ = 0;
  std::function<void(std::string_view)> hook_;
  std::vector<Effect> effects_;
  std::vector<int> substituted_;
  // The walk's last creation: where, by which name, and what.
  int madeIn_ = -1;
  std::string madeName_;
  int made_ = -1;
};

}  // namespace fshelper::test
