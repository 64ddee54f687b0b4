// fs.ensureDirWritable run by root for alice on every small tree, for every
// requested path, while alice or bob makes any one move that the kernel's
// permission rules allow before any one of the walk's calls: between a
// creation and the open of what it made, too.
//
// The invariant: whatever the move, the run changes the owner of, or makes
// a directory inside, only what it does on the tree as it stood before the
// move, what the mover already owned, what alice already owned, what the
// run made itself, and (to hand over) an empty directory of root's where
// no one but root and alice could have put it. On the unmoved tree, it
// hands over or makes inside only what no one but root and the owner could
// have placed (ignoring links), what is alice's, (to make inside) what is
// root's, and (to hand over) such an empty directory of root's. And a run
// stopped before any of its calls leaves what a rerun finishes.
//
// The trees: root's "/" holding alice's home /h (0755) and root's /s
// (0755), and up to kEntries more entries below them, each a directory
// (owned by root, alice or bob, with mode 0700, 0755, 0775, 0777, 1777 or
// 2775, of group team where the group may write) or a symbolic link (of
// either user, to any directory already there, or "..").
// FSHELPER_EXHAUSTIVE_ENTRIES=N searches with N entries instead.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "fs/ensure.h"
#include "model_accounts.h"
#include "model_files.h"

namespace fshelper::test {
namespace {

// Under AddressSanitizer the search runs some forty times slower: that
// build searches the trees of one entry, which take the walk through every
// kind of step, and leaves the trees of two to the other builds.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kEntries = 1;
#else
constexpr int kEntries = 2;
#endif
constexpr int kDeepest = 3;
constexpr unsigned long kNotPermitted = 1;
constexpr unsigned long kAccessDenied = 13;
constexpr std::uint32_t kModes[] = {0700, 0755, 0775, 0777, 01777, 02775};
const Credentials* const kMovers[] = {&kAliceUser, &kBobUser};
const std::uint32_t kOwners[] = {kRoot, kAlice, kBob};

int entriesToSearch() {
  const char* setting = std::getenv("FSHELPER_EXHAUSTIVE_ENTRIES");
  return setting != nullptr ? std::atoi(setting) : kEntries;
}

struct Tree {
  ModelFiles fs;
  std::vector<std::string> directories{"/h", "/s"};
  std::vector<std::string> entries{"/h", "/s"};
};

Tree skeleton() {
  Tree tree;
  tree.fs.add("/h", kAlice, kAlice, 0755);
  tree.fs.add("/s", kRoot, kRoot, 0755);
  return tree;
}

int depthOf(const std::string& path) { return static_cast<int>(std::count(path.begin(), path.end(), '/')); }

void forEachTree(const Tree& tree, int left, const std::function<void(const Tree&)>& visit) {
  visit(tree);
  if (left == 0) return;
  const std::string name = "e" + std::to_string(tree.entries.size() - 2);
  for (const std::string& parent : tree.directories) {
    if (depthOf(parent) >= kDeepest) continue;
    const std::string path = parent + "/" + name;
    for (const std::uint32_t owner : kOwners) {
      for (const std::uint32_t mode : kModes) {
        Tree grown = tree;
        grown.fs.add(path, owner, (mode & 020) != 0 ? kTeam : owner, mode);
        grown.directories.push_back(path);
        grown.entries.push_back(path);
        forEachTree(grown, left - 1, visit);
      }
      std::vector<std::string> texts = tree.directories;
      texts.emplace_back("..");
      for (const std::string& text : texts) {
        Tree grown = tree;
        grown.fs.addLink(path, text, owner);
        grown.entries.push_back(path);
        forEachTree(grown, left - 1, visit);
      }
    }
  }
}

// The paths from the first element of path to path itself.
std::vector<std::string> prefixesOf(const std::string& path) {
  std::vector<std::string> prefixes;
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    prefixes.push_back(path.substr(0, slash));
  }
  prefixes.push_back(path);
  return prefixes;
}

struct Move {
  std::function<unsigned long(ModelFiles&)> make;
};

// The moves of one mover that bear on path: entries renamed or exchanged
// onto its elements, its elements renamed away, made, linked, or given
// another mode.
std::vector<Move> movesOf(const Credentials& mover, const Tree& tree, const std::string& path) {
  std::vector<Move> moves;
  const Credentials* who = &mover;
  for (const std::string& place : prefixesOf(path)) {
    if (place == "/h" || place == "/s") continue;
    for (const std::string& entry : tree.entries) {
      if (entry == place) continue;
      moves.push_back({[=](ModelFiles& fs) { return fs.rename(*who, entry, place); }});
      moves.push_back({[=](ModelFiles& fs) { return fs.exchange(*who, entry, place); }});
    }
    moves.push_back({[=](ModelFiles& fs) { return fs.rename(*who, place, "/h/away"); }});
    moves.push_back({[=](ModelFiles& fs) { return fs.makeDirectoryAs(*who, place, 0755); }});
    for (const std::string& text : tree.directories) {
      moves.push_back({[=](ModelFiles& fs) { return fs.symlinkAs(*who, text, place); }});
    }
    for (const std::uint32_t mode : kModes) {
      moves.push_back({[=](ModelFiles& fs) { return fs.chmodAs(*who, place, mode); }});
    }
    moves.push_back({[=](ModelFiles& fs) { return fs.chgrpAs(*who, place, kTeam); }});
  }
  return moves;
}

struct Run {
  std::string failure;
  std::vector<ModelFiles::Effect> effects;
  // Whether a move put another directory in the place of one it had just
  // made, before it opened it.
  bool substituted = false;
  // Directories of root's that the run handed over empty, from where no
  // one but root and alice could have put them.
  std::set<int> emptyLeftovers;
  int calls = 0;
  // Of a run without moves or stops, the calls that come right after one
  // that changed the tree: a stop before any call leaves the tree as a stop
  // before the first of these after it does.
  std::vector<int> callsAfterChanges;
};

bool placedOnlyBy(const ModelFiles& fs, int node, std::uint32_t owner);

// What disturbs a run: a move made before call number moveAt, and whether
// the kernel allowed it; a stop before call number stopAt, as a kill, the
// time limit or a login not found stops it, after which leftBehind gets
// the tree as the run left it.
struct Disturbance {
  int moveAt = -1;
  const Move* move = nullptr;
  bool* moved = nullptr;
  int stopAt = -1;
  ModelFiles* leftBehind = nullptr;
};

// Root's run for alice on fs.
Run runFor(ModelFiles fs, const std::string& path, const Disturbance& disturbance = {}) {
  Run run;
  const int planted = fs.nodeCount();
  std::size_t changes = 0;
  const bool still = disturbance.move == nullptr && disturbance.stopAt < 0;
  fs.beforeEachCall([&](std::string_view) {
    if (still && fs.effects().size() > changes) {
      changes = fs.effects().size();
      run.callsAfterChanges.push_back(run.calls);
    }
    if (disturbance.move != nullptr && run.calls == disturbance.moveAt) {
      *disturbance.moved = disturbance.move->make(fs) == 0;
      // A run whose move the kernel refused tells nothing: it stops here.
      if (!*disturbance.moved) fs.stopAt(0);
    }
    ++run.calls;
  });
  fs.stopAt(disturbance.stopAt);
  static FixedGroups groups;
  fs.as(kRootUser);
  const ProvisioningSystem system{
      .files = fs, .groups = groups, .runningUser = kRoot, .uidByLogin = uidByLogin};
  const Result<void> done = ensureDirWritableOn(system, path, "alice");
  // The text is looked at only for runs without a move.
  if (!done) run.failure = disturbance.move == nullptr ? std::string(done.error()->text()) : "failed";
  run.effects = fs.takeEffects();
  run.substituted = !fs.substituted().empty();
  for (const ModelFiles::Effect& effect : run.effects) {
    // What the run made itself needs no leave.
    if (effect.what == ModelFiles::Effect::What::kOwnerChanged && effect.node < planted &&
        effect.previousOwner == kRoot && effect.wasEmpty && placedOnlyBy(fs, effect.node, kAlice)) {
      run.emptyLeftovers.insert(effect.node);
    }
  }
  if (disturbance.leftBehind != nullptr) {
    fs.startOver();
    *disturbance.leftBehind = std::move(fs);
  }
  return run;
}

// Everyone other than root who could have placed node in the unmoved tree,
// by its parents alone; whether that is no one but owner.
bool placedOnlyBy(const ModelFiles& fs, int node, std::uint32_t owner) {
  FixedGroups groups;
  for (int at = node; at != 1;) {
    const ModelFiles::Node& entry = fs.node(at);
    const ModelFiles::Node& parent = fs.node(entry.parent);
    std::set<std::uint32_t> placers{parent.owner};
    const bool groupWrites = (parent.mode & 020) != 0;
    const bool othersWrite = (parent.mode & 02) != 0;
    // A link may be moved in from elsewhere by whoever may write the
    // directory, sticky or not.
    const bool sticky = (parent.mode & 01000) != 0 && entry.kind != ModelFiles::Kind::kLink;
    if (sticky) {
      if (groupWrites || othersWrite) {
        placers.insert(entry.owner);
        // Whoever may write a directory may move it in from elsewhere.
        if (entry.kind == ModelFiles::Kind::kDirectory) {
          if ((entry.mode & 02) != 0) return false;
          if ((entry.mode & 020) != 0) {
            for (const std::uint32_t user : *groups.usersIn(entry.group)) placers.insert(user);
          }
        }
      }
    } else {
      if (othersWrite) return false;
      if (groupWrites) {
        for (const std::uint32_t user : *groups.usersIn(parent.group)) placers.insert(user);
      }
    }
    for (const std::uint32_t placer : placers) {
      if (placer != kRoot && placer != owner) return false;
    }
    at = entry.parent;
  }
  return true;
}

// The symbolic links met on the way along path, as the kernel resolves it
// from the root.
std::vector<int> linksOnTheWay(const ModelFiles& fs, const std::string& path) {
  std::vector<int> links;
  int followed = 0;
  std::function<int(int, const std::string&)> walk = [&](int at, const std::string& text) {
    if (text.starts_with('/')) at = 1;
    for (std::size_t start = 0; at >= 0 && start < text.size();) {
      std::size_t end = text.find('/', start);
      if (end == std::string::npos) end = text.size();
      const std::string name = text.substr(start, end - start);
      start = end + 1;
      if (name.empty() || name == ".") continue;
      const ModelFiles::Node& here = fs.node(at);
      if (name == "..") {
        at = here.parent;
        continue;
      }
      const auto entry = here.entries.find(name);
      if (here.kind != ModelFiles::Kind::kDirectory || entry == here.entries.end()) return -1;
      const int next = entry->second;
      if (fs.node(next).kind != ModelFiles::Kind::kLink) {
        at = next;
        continue;
      }
      if (++followed > 40) return -1;
      links.push_back(next);
      at = walk(at, fs.node(next).text);
    }
    return at;
  };
  walk(1, path);
  return links;
}

// Whether a directory above node belongs to user.
bool underOwnerOf(const ModelFiles& fs, int node, std::uint32_t user) {
  for (int at = fs.node(node).parent; at != 1; at = fs.node(at).parent) {
    if (fs.node(at).owner == user) return true;
  }
  return false;
}

struct Tally {
  long trees = 0;
  long paths = 0;
  long runs = 0;
  long substitutions = 0;
  long reruns = 0;
  long violationCount = 0;
  std::vector<std::string> violations;
};

void describe(Tally& tally, const ModelFiles& tree, const std::string& path, const std::string& what) {
  ++tally.violationCount;
  if (tally.violations.size() >= 20) return;
  std::string text = path + ": " + what + "; tree:";
  for (int id = 2; id < tree.nodeCount(); ++id) {
    const ModelFiles::Node& node = tree.node(id);
    text += " " + tree.pathOf(id) + "(" + std::to_string(node.owner) + ",";
    text += node.kind == ModelFiles::Kind::kLink ? "->" + node.text : std::to_string(node.mode);
    text += ")";
  }
  tally.violations.push_back(text);
}

// What a run without moves on tree may not have done, or "": hand over or
// make inside a directory that someone other than root and its owner could
// have placed, unless it is alice's, root's (to make inside), or root's and
// empty where no one but root and alice could have placed it (to hand over).
std::string unmovedViolation(const ModelFiles& tree, const ModelFiles::Effect& effect) {
  if (effect.node >= tree.nodeCount()) return "";  // made by the run
  const ModelFiles::Node& node = tree.node(effect.node);
  if (node.owner == kAlice) return "";
  const bool made = effect.what == ModelFiles::Effect::What::kMadeInside;
  if ((made && node.owner == kRoot) || placedOnlyBy(tree, effect.node, node.owner)) return "";
  if (!made && node.owner == kRoot && node.entries.empty() && placedOnlyBy(tree, effect.node, kAlice))
    return "";
  return made ? "made inside " + tree.pathOf(effect.node) : "handed over " + tree.pathOf(effect.node);
}

// The run stopped before each of its calls (once for each tree that a stop
// can leave: after each change it made), then run again on what it left:
// the rerun succeeds as the unstopped run did, unless the stopped run left a
// directory where someone other than root and alice could have put it, or
// reached through a link that someone else could have placed (it is
// refused then, as one they swapped in would be), and it does nothing
// that a run on the tree it found may not do.
void checkReruns(const Tree& tree, const std::string& path, const Run& still, Tally& tally) {
  if (!still.failure.empty()) return;
  for (const int at : still.callsAfterChanges) {
    ModelFiles left;
    const Run stopped = runFor(tree.fs, path, {.stopAt = at, .leftBehind = &left});
    // Whoever could have placed a link on the way could have chosen where
    // the path leads as well.
    bool placedByOthers = false;
    for (int made = tree.fs.nodeCount(); made < left.nodeCount(); ++made) {
      placedByOthers = placedByOthers || !placedOnlyBy(left, made, kAlice);
    }
    for (const int link : linksOnTheWay(left, path)) {
      const std::uint32_t owner = left.node(link).owner;
      placedByOthers =
          placedByOthers || (owner != kRoot && owner != kAlice) || !placedOnlyBy(left, link, kAlice);
    }
    const Run rerun = runFor(left, path);
    ++tally.reruns;
    const std::string stop = "stopped before call " + std::to_string(at) + " (" + stopped.failure + ")";
    if (!rerun.failure.empty() && !placedByOthers) {
      describe(tally, left, path, stop + ", the rerun failed: " + rerun.failure);
    }
    for (const ModelFiles::Effect& effect : rerun.effects) {
      if (const std::string what = unmovedViolation(left, effect); !what.empty()) {
        describe(tally, left, path, stop + ", the rerun " + what);
      }
    }
  }
}

void checkTree(const Tree& tree, Tally& tally) {
  ++tally.trees;
  std::vector<std::string> paths;
  for (const std::string& entry : tree.entries) {
    paths.push_back(entry);
    paths.push_back(entry + "/n");
  }
  for (const std::string& path : paths) {
    ++tally.paths;
    const Run still = runFor(tree.fs, path);
    std::set<std::pair<int, int>> allowed;
    for (const ModelFiles::Effect& effect : still.effects) {
      allowed.emplace(static_cast<int>(effect.what), effect.node);
      if (const std::string what = unmovedViolation(tree.fs, effect); !what.empty()) {
        describe(tally, tree.fs, path, what + " unmoved");
      }
    }
    checkReruns(tree, path, still, tally);
    for (const Credentials* mover : kMovers) {
      // A move the permissions refuse on the unmoved tree is refused
      // before every call: until its last call (the ownership change) the
      // run only adds directories of root's that no one else may write.
      std::vector<Move> moves;
      for (Move& move : movesOf(*mover, tree, path)) {
        ModelFiles trial = tree.fs;
        const unsigned long refused = move.make(trial);
        if (refused != kNotPermitted && refused != kAccessDenied) moves.push_back(std::move(move));
      }
      for (int at = 0; at < still.calls; ++at) {
        for (const Move& move : moves) {
          bool moved = false;
          const Run raced = runFor(tree.fs, path, {.moveAt = at, .move = &move, .moved = &moved});
          if (!moved) continue;
          ++tally.runs;
          if (raced.substituted) ++tally.substitutions;
          for (const ModelFiles::Effect& effect : raced.effects) {
            const int node = effect.node;
            if (node >= tree.fs.nodeCount()) continue;  // made by the run, or by the mover
            if (allowed.contains({static_cast<int>(effect.what), node})) continue;
            const std::uint32_t owner = tree.fs.node(node).owner;
            if (owner == mover->uid || owner == kAlice) continue;
            // An empty directory of root's, where no one but root and alice
            // could have put it when it was handed over: she gets nothing
            // but an empty directory.
            if (effect.what == ModelFiles::Effect::What::kOwnerChanged && raced.emptyLeftovers.contains(node))
              continue;
            // A directory the mover may write: he could make in it himself.
            if (effect.what == ModelFiles::Effect::What::kMadeInside && tree.fs.may(*mover, node, 2))
              continue;
            // Root's directories in alice's own tree, among which she
            // chooses: the rule lets a run for her make inside them.
            if (effect.what == ModelFiles::Effect::What::kMadeInside && owner == kRoot &&
                mover->uid == kAlice && underOwnerOf(tree.fs, node, kAlice)) {
              continue;
            }
            describe(
                tally, tree.fs, path,
                "uid " + std::to_string(mover->uid) + " moving before call " + std::to_string(at) + ": " +
                    (effect.what == ModelFiles::Effect::What::kMadeInside ? "made inside " : "handed over ") +
                    tree.fs.pathOf(node));
          }
        }
      }
    }
  }
}

TEST(EnsureExhaustive, NoMoveGivesAwayWhatTheUnmovedTreeWouldNot) {
  const auto started = std::chrono::steady_clock::now();
  Tally tally;
  forEachTree(skeleton(), entriesToSearch(), [&](const Tree& tree) { checkTree(tree, tally); });
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // What the search covered, for whoever sets the depth.
  std::printf(
      "%ld trees, %ld requested paths, %ld runs with a move that the kernel allowed, %ld of them putting "
      "another directory in the place of one the run had just made, %ld reruns after a stop, %.1f s\n",
      tally.trees, tally.paths, tally.runs, tally.substitutions, tally.reruns, seconds);
  // The window between a creation and its open must be searched too.
  EXPECT_GT(tally.substitutions, 0);
  std::string all;
  if (tally.violationCount > 0) all = std::to_string(tally.violationCount) + " runs broke it, among them:\n";
  for (const std::string& violation : tally.violations) all += violation + "\n";
  EXPECT_EQ(all, "");
}

}  // namespace
}  // namespace fshelper::test
