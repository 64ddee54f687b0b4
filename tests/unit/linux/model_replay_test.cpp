// The in-memory file system held to the kernel: the same random sequences
// of moves, made as root, alice and bob, and then root's run of
// fs.ensureDirWritable for alice, on the model and on a scratch tmpfs,
// must give the same answers, the same owners and the same trees; and the
// birth times agree: set once, by the creation (no move changes one), in
// the order the model's clock gives them.
//
// Runs as root in a child process with a private mount namespace, making
// each move in a process of the mover's own; skips otherwise.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "accounts/group_members.h"
#include "errors/sys_error.h"
#include "fs/ensure.h"
#include "platform/linux/errno_translation.h"
#include "privileges.h"
#include "scratch_dir.h"
#include "unit/linux/child_report.h"
#include "unit/model_accounts.h"
#include "unit/model_files.h"

namespace fshelper::test {
namespace {

// What a call answered, as the tool would say it.
std::string answer(unsigned long code) { return code == 0 ? "ok" : sysErrorText(code); }

// Runs step in a process with who's ids and groups: its errno, or 0.
int asUser(const Credentials& who, const std::function<int()>& step) {
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<gid_t> groups(who.groups.begin() + 1, who.groups.end());
    if (setgroups(groups.size(), groups.data()) != 0 ||
        setresgid(who.groups[0], who.groups[0], who.groups[0]) != 0 ||
        setresuid(who.uid, who.uid, who.uid) != 0) {
      _exit(255);
    }
    umask(022);
    _exit(step() == 0 ? 0 : errno);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return 255;
  return WEXITSTATUS(status);
}

// Every entry under root, one line each: path, kind, owner, group, mode or
// link text; sorted.
std::vector<std::string> kernelTree(const std::string& root, const std::string& below = "") {
  std::vector<std::string> lines;
  DIR* dir = opendir(below.empty() ? "/" : (root + below).c_str());
  if (dir == nullptr) return lines;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = below + "/" + name;
    struct stat status {};
    lstat((root + path).c_str(), &status);
    std::string line = path + " " + std::to_string(status.st_uid) + ":" + std::to_string(status.st_gid) + " ";
    if (S_ISLNK(status.st_mode)) {
      char text[4096];
      const ssize_t length = readlink((root + path).c_str(), text, sizeof text);
      lines.push_back(line + "-> " + std::string(text, length > 0 ? static_cast<std::size_t>(length) : 0));
      continue;
    }
    char mode[8];
    std::snprintf(mode, sizeof mode, "%o", status.st_mode & 07777);
    lines.push_back(line + mode);
    if (S_ISDIR(status.st_mode)) {
      for (std::string& inner : kernelTree(root, path)) lines.push_back(std::move(inner));
    }
  }
  closedir(dir);
  std::sort(lines.begin(), lines.end());
  return lines;
}

std::vector<std::string> modelTree(const ModelFiles& fs, int at = 1, const std::string& below = "") {
  std::vector<std::string> lines;
  for (const auto& [name, id] : fs.node(at).entries) {
    const ModelFiles::Node& node = fs.node(id);
    const std::string path = below + "/" + name;
    std::string line = path + " " + std::to_string(node.owner) + ":" + std::to_string(node.group) + " ";
    if (node.kind == ModelFiles::Kind::kLink) {
      lines.push_back(line + "-> " + node.text);
      continue;
    }
    char mode[8];
    std::snprintf(mode, sizeof mode, "%o", node.mode & 07777);
    lines.push_back(line + mode);
    for (std::string& inner : modelTree(fs, id, path)) lines.push_back(std::move(inner));
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

class Replay {
 public:
  explicit Replay(unsigned seed) : random_(seed) {}

  // The tree the moves start from, made by root on both: the users' own
  // directories, a group one, sticky and open ones. False when the kernel
  // refused.
  bool plant() {
    struct Planted {
      const char* path;
      std::uint32_t owner;
      std::uint32_t group;
      std::uint32_t mode;
    };
    const Planted planted[] = {
        {"/a", kAlice, kAlice, 0755},   {"/b", kBob, kBob, 0755},       {"/c", kRoot, kTeam, 02775},
        {"/d", kRoot, kRoot, 01777},    {"/a/a", kAlice, kAlice, 0700}, {"/c/b", kBob, kTeam, 02755},
        {"/d/a", kAlice, kAlice, 0755}, {"/d/c", kRoot, kRoot, 0777},
    };
    for (const Planted& p : planted) {
      fs_.add(p.path, p.owner, p.group, p.mode);
      if (mkdir(p.path, 0700) != 0 || lchown(p.path, p.owner, p.group) != 0 || chmod(p.path, p.mode) != 0) {
        return false;
      }
      noteBirth(p.path);
    }
    return true;
  }

  // Every directory's birth time as it was when it was made, and as the
  // model stamped it; "" or the disagreement.
  std::string births() const {
    std::map<std::string, std::int64_t> model;
    modelBirths(1, "", model);
    std::map<std::string, statx_timestamp> kernel;
    std::string problems;
    for (const auto& [path, born] : model) {
      struct statx status {};
      if (statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_INO, &status) != 0 ||
          (status.stx_mask & STATX_BTIME) == 0) {
        return "no birth time for " + path + "\n";
      }
      kernel[path] = status.stx_btime;
      const auto noted = bornAt_.find(status.stx_ino);
      if (noted != bornAt_.end() && !sameTime(noted->second, status.stx_btime)) {
        problems += path + ": born at " + text(noted->second) + ", now says " + text(status.stx_btime) + "\n";
      }
    }
    for (const auto& [first, firstBorn] : model) {
      for (const auto& [second, secondBorn] : model) {
        if (firstBorn < secondBorn && later(kernel[first], kernel[second])) {
          problems += first + " born before " + second + " in the model, after it in the kernel\n";
        }
      }
    }
    return problems;
  }

  // One move on both; the mismatch, or "".
  std::string move() {
    // Each move at a time of its own on the model's clock, as on the
    // kernel's, so that the births' order says something.
    (void)fs_.stampClock(sys::StampBound::kLatestSoFar);
    const Credentials* who = pickOne<const Credentials*>({&kRootUser, &kAliceUser, &kBobUser});
    const std::string a = path();
    const std::string b = path();
    const std::string text = chance(4) ? std::string("..") : path();
    const std::uint32_t mode = pickOne<std::uint32_t>({0700, 0755, 0775, 0777, 01777, 02775});
    const std::uint32_t group = pickOne<std::uint32_t>({kRoot, kAlice, kTeam});
    const std::string& real = a;
    const std::string& otherReal = b;
    const std::string& realText = text;
    std::string what;
    unsigned long model = 0;
    int kernel = 0;
    switch (random_() % 7) {
      case 0:
        what = "mkdir " + a;
        model = fs_.makeDirectoryAs(*who, a, 0755);
        kernel = asUser(*who, [&] { return mkdir(real.c_str(), 0755); });
        if (kernel == 0) noteBirth(a);
        break;
      case 1:
        what = "symlink " + text + " " + a;
        model = fs_.symlinkAs(*who, text, a);
        kernel = asUser(*who, [&] { return symlink(realText.c_str(), real.c_str()); });
        break;
      case 2:
        what = "rename " + a + " " + b;
        model = fs_.rename(*who, a, b);
        kernel = asUser(*who, [&] {
          return renameat2(AT_FDCWD, real.c_str(), AT_FDCWD, otherReal.c_str(), RENAME_NOREPLACE);
        });
        break;
      case 3:
        what = "exchange " + a + " " + b;
        model = fs_.exchange(*who, a, b);
        kernel = asUser(*who, [&] {
          return renameat2(AT_FDCWD, real.c_str(), AT_FDCWD, otherReal.c_str(), RENAME_EXCHANGE);
        });
        break;
      case 4:
        what = "chgrp " + std::to_string(group) + " " + a;
        model = fs_.chgrpAs(*who, a, group);
        kernel = asUser(*who, [&] { return lchown(real.c_str(), static_cast<uid_t>(-1), group); });
        break;
      default:
        what = "chmod " + std::to_string(mode) + " " + a;
        model = fs_.chmodAs(*who, a, mode);
        kernel = asUser(*who, [&] { return chmod(real.c_str(), mode); });
        break;
    }
    const std::string expected = kernel == 0 ? "ok" : std::string(sys::sysErrorFromErrno(kernel)->text());
    if (kernel == 0) ++succeeded_;
    if (answer(model) == expected) return "";
    return "uid " + std::to_string(who->uid) + " " + what + ": kernel " + expected + ", model " +
           answer(model);
  }

  // Root's run for alice on both; the mismatch, or "".
  std::string ensure() {
    const std::string target = path();
    FixedGroups groups;
    fs_.as(kRootUser);
    const ProvisioningSystem onModel{
        .files = fs_, .groups = groups, .runningUser = kRoot, .uidByLogin = uidByLogin};
    const Result<void> model = ensureDirWritableOn(onModel, target, "alice");
    std::string kernel;
    const pid_t pid = [&] {
      int fds[2];
      if (pipe(fds) != 0) return -1;
      const pid_t child = fork();
      if (child == 0) {
        close(fds[0]);
        umask(022);
        const ProvisioningSystem onKernel{
            .files = sys::systemFiles(), .groups = groups, .runningUser = kRoot, .uidByLogin = uidByLogin};
        const Result<void> done = ensureDirWritableOn(onKernel, target, "alice");
        const std::string text = done ? "ok" : std::string(done.error()->text());
        const ssize_t written = write(fds[1], text.data(), text.size());
        _exit(written < 0 ? 1 : 0);
      }
      close(fds[1]);
      char buffer[4096];
      for (ssize_t count; (count = read(fds[0], buffer, sizeof buffer)) > 0;) kernel.append(buffer, count);
      close(fds[0]);
      return child;
    }();
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return "could not run the kernel's side";
    const std::string modelText = model ? "ok" : std::string(model.error()->text());
    if (modelText == kernel) return "";
    return "ensure " + target + ": kernel " + kernel + ", model " + modelText;
  }

  int succeeded() const { return succeeded_; }

  std::string trees() const {
    const std::vector<std::string> kernel = kernelTree("");
    const std::vector<std::string> model = modelTree(fs_);
    if (kernel == model) return "";
    std::string text = "trees differ:\n";
    for (const std::string& line : kernel) text += "  kernel " + line + "\n";
    for (const std::string& line : model) text += "  model  " + line + "\n";
    return text;
  }

 private:
  bool chance(unsigned in) { return random_() % in == 0; }
  template <class T>
  T pickOne(std::initializer_list<T> values) {
    return *(values.begin() + random_() % values.size());
  }
  std::string path() {
    std::string text;
    const int depth = 1 + static_cast<int>(random_() % 3);
    for (int i = 0; i < depth; ++i) text += "/" + std::string(1, static_cast<char>('a' + random_() % 4));
    return text;
  }

  // Notes the kernel's birth time of the directory just made at path.
  void noteBirth(const std::string& path) {
    struct statx status {};
    if (statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_INO, &status) == 0 &&
        (status.stx_mask & STATX_BTIME) != 0) {
      bornAt_[status.stx_ino] = status.stx_btime;
    }
  }
  void modelBirths(int at, const std::string& below, std::map<std::string, std::int64_t>& births) const {
    for (const auto& [name, id] : fs_.node(at).entries) {
      const ModelFiles::Node& node = fs_.node(id);
      if (node.kind != ModelFiles::Kind::kDirectory) continue;
      births[below + "/" + name] = node.born;
      modelBirths(id, below + "/" + name, births);
    }
  }
  static bool sameTime(const statx_timestamp& a, const statx_timestamp& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
  }
  static bool later(const statx_timestamp& a, const statx_timestamp& b) {
    return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec > b.tv_nsec);
  }
  static std::string text(const statx_timestamp& time) {
    return std::to_string(time.tv_sec) + "." + std::to_string(time.tv_nsec);
  }

  std::mt19937 random_;
  int succeeded_ = 0;
  ModelFiles fs_;
  std::map<std::uint64_t, statx_timestamp> bornAt_;
};

// One sequence, in a process with a mount namespace of its own, rooted in
// a fresh tmpfs at scratch so that the paths, link texts and ".." of the
// root are the model's: the mismatches, or "".
std::string replayOne(const std::string& scratch, unsigned seed) {
  if (mount("tmpfs", scratch.c_str(), "tmpfs", 0, "size=1m,mode=0755") != 0 || chroot(scratch.c_str()) != 0 ||
      chdir("/") != 0) {
    return "could not root the replay in a tmpfs\n";
  }
  Replay replay(seed);
  if (!replay.plant()) return "could not plant the tree\n";
  std::string mismatches = replay.trees();
  for (int i = 0; i < 60; ++i) {
    if (const std::string mismatch = replay.move(); !mismatch.empty()) mismatches += mismatch + "\n";
  }
  mismatches += replay.trees();
  mismatches += replay.ensure();
  mismatches += replay.trees();
  mismatches += replay.births();
  // Sequences of moves that all fail would hold the model to little.
  if (replay.succeeded() < 5)
    mismatches += "only " + std::to_string(replay.succeeded()) + " moves succeeded\n";
  return mismatches;
}

// In the child: every mismatch as one line on out.
int replayInPrivateNamespace(int out, const std::string& scratch) {
  for (unsigned seed = 1; seed <= 30; ++seed) {
    const pid_t pid = fork();
    if (pid == 0) {
      if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        _exit(kChildSkipped);
      }
      const std::string mismatches = replayOne(scratch, seed);
      const std::string text =
          mismatches.empty() ? "" : "seed " + std::to_string(seed) + ":\n" + mismatches + "\n";
      _exit(write(out, text.data(), text.size()) < 0 ? 1 : 0);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return 1;
    if (WEXITSTATUS(status) != 0) return WEXITSTATUS(status);
  }
  return 0;
}

TEST(ModelReplay, TheModelAnswersAsTheKernelDoes) {
  FSHELPER_SKIP_IF(otherUsersMissing());
  FSHELPER_SKIP_IF(mountNamespacesMissing());
  const ScratchDir scratch;
  ASSERT_FALSE(scratch.path().empty());
  const ChildReport report =
      runInChild([&scratch](int reportFd) { return replayInPrivateNamespace(reportFd, scratch.path()); });
  if (report.status == kChildSkipped) GTEST_SKIP() << "private mount namespaces are not available";
  EXPECT_EQ(report.status, 0);
  EXPECT_EQ(report.text, "");
}

}  // namespace
}  // namespace fshelper::test
