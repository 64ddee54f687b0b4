/*
 * Runs the program as root on paths that another user rearranges meanwhile, and looks at what
 * became of directories that are not that user's. SetUp writes the accounts, the groups and a
 * small etc, and makes a tree in which alice owns her home. The timing comes about in two ways:
 * heldRun stalls a run on a fifo in place of the account file, while race and raceAgainst repeat
 * runs against a forked child that keeps changing things. UntouchedDirectories must be built
 * before the runs, as it compares with what it saw then.
 */
#include "ensure_attack.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

namespace fshelper::e2e {

namespace {

// Whether the reader took everything written to fd within 10 s.
bool drained(int fd) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Starts above 0 so that an ioctl that fails at once counts as not drained.
  int waiting = 1;
  while (std::chrono::steady_clock::now() < end && ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return waiting == 0;
}

// Writes text once the fifo has a reader again: between its searches the
// run closes the file and opens it anew, and a write in between would find
// no reader. False when none came within 10 s.
bool writeWhenRead(int fd, const std::string& text) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  struct sigaction ignore {};
  // Ignored, a write without a reader fails with EPIPE and is tried again; the default action
  // would end the test process.
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous {};
  sigaction(SIGPIPE, &ignore, &previous);
  bool written = false;
  while (!written && std::chrono::steady_clock::now() < end) {
    // A text of at most PIPE_BUF bytes goes in whole or not at all, so a retry cannot repeat a
    // part of it.
    written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (!written) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  sigaction(SIGPIPE, &previous, nullptr);
  return written;
}

// The writing end of fifo, once a reader waits on it; -1 after 10 s.
int openWhenRead(const std::string& fifo) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    // Without blocking, opening a fifo that has no reader fails with ENXIO, so the time limit
    // holds even if the run never opens it. Other errors do not pass with waiting and are returned
    // at once.
    const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0 || errno != ENXIO) return fd;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return -1;
}

// The names in the directory held by fd, sorted; "." and ".." left out.
std::vector<std::string> entriesOf(int fd) {
  std::vector<std::string> names;
  // A fresh open has its own read position and is closed by closedir; fd stays open and can be
  // listed again after the next run.
  const int own = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = own >= 0 ? fdopendir(own) : nullptr;
  if (dir == nullptr) {
    if (own >= 0) close(own);
    ADD_FAILURE() << errnoText("list a held directory");
    return names;
  }
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  // changesUndone searches the stored names by halves, which needs them sorted.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

UntouchedDirectories::UntouchedDirectories(const std::string& top) { holdBelow(top); }

UntouchedDirectories::~UntouchedDirectories() {
  for (const Held& held : held_) close(held.fd);
}

// Holds the directories below that are not alice's, by descriptor, so that they are found again
// after a rename. Those of alice may change and are not held, but they are still searched for
// others' directories.
void UntouchedDirectories::holdBelow(const std::string& directory) {
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    struct stat status {};
    const std::string path = entry.path().string();
    // lstat does not follow links, so the walk stays in the tree and cannot go round in circles.
    if (lstat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) continue;
    if (status.st_uid != kAlice) {
      const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      ASSERT_GE(fd, 0) << errnoText(path);
      held_.push_back({path, fd, status.st_uid, entriesOf(fd)});
    }
    holdBelow(path);
  }
}

// Reports new owners and added names since the directories were taken hold of, and reverts them,
// so that the next run starts from the same state and a change is not counted again.
std::vector<std::string> UntouchedDirectories::changesUndone() {
  std::vector<std::string> changes;
  for (const Held& held : held_) {
    struct stat status {};
    if (fstat(held.fd, &status) != 0) {
      changes.push_back(errnoText(held.path));
      continue;
    }
    if (status.st_uid != held.owner) {
      changes.push_back(held.path + " given to uid " + std::to_string(status.st_uid));
      // A group of -1 leaves the group as it is.
      EXPECT_EQ(fchown(held.fd, held.owner, static_cast<gid_t>(-1)), 0);
    }
    for (const std::string& name : entriesOf(held.fd)) {
      if (std::binary_search(held.entries.begin(), held.entries.end(), name)) continue;
      changes.push_back(held.path + " got " + name);
      std::error_code ignored;
      // The path through /proc leads to the held directory wherever it has been moved. A link
      // among the new names is removed itself, not what it points to.
      std::filesystem::remove_all("/proc/self/fd/" + std::to_string(held.fd) + "/" + name, ignored);
    }
  }
  return changes;
}

// The child drops to uid, prepares, says r, steps for the given time and says d. The constructor
// blocks until the r, or until the child has exited without it.
UserProcess::UserProcess(uid_t uid, const std::function<bool()>& prepare,
                         const std::function<void(int)>& step, std::chrono::milliseconds stepping) {
  int pipeEnds[2];
  if (pipe2(pipeEnds, O_CLOEXEC) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    close(pipeEnds[0]);
    if (!dropTo(uid) || !prepare()) _exit(1);
    (void)!write(pipeEnds[1], "r", 1);
    const auto end = std::chrono::steady_clock::now() + stepping;
    for (int round = 0; std::chrono::steady_clock::now() < end; ++round) step(round);
    (void)!write(pipeEnds[1], "d", 1);
    // A child that got past this loop would go on with the test as a second copy; it stays here
    // until stop kills it.
    for (;;) pause();
  }
  // With this copy of the writing end left open, a child that fails to prepare would leave the
  // read below waiting for ever instead of at end of file.
  close(pipeEnds[1]);
  fromChild_ = pipeEnds[0];
  char said = 0;
  ready_ = pid_ > 0 && read(fromChild_, &said, 1) == 1 && said == 'r';
  stepping_ = ready_;
}

UserProcess::~UserProcess() {
  stop();
  if (fromChild_ >= 0) close(fromChild_);
}

void UserProcess::stop() {
  // A second call finds -1 and does nothing. The test also keeps a failed fork's -1 from kill,
  // where it means every process that may be signalled.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  pid_ = -1;
  stepping_ = false;
}

// The constructor has read the r, so whatever poll reports now is the d or the closed pipe of a
// dead child. Once false, the answer stays false.
bool UserProcess::stepping() {
  pollfd said{fromChild_, POLLIN, 0};
  if (stepping_ && poll(&said, 1, 0) != 0) stepping_ = false;
  return stepping_;
}

// Keeps the permissions of the mode and adds the extra entries with all three bits. The path
// should have no ACL yet: where there is a mask, the group bits of the mode show it and not the
// owning group's permissions. Entries of one kind keep the order of extra.
bool setAccessAcl(const std::string& path, const std::vector<AclEntry>& extra) {
  // The kernel's form: a version, then (tag, permissions, id) ordered by
  // tag and id; the mask lets every entry write.
  constexpr std::uint16_t kOwner = 0x01, kUser = 0x02, kOwningGroup = 0x04, kGroup = 0x08, kMask = 0x10,
                          kOthers = 0x20;
  constexpr std::uint32_t kNoId = 0xffffffff;
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) return false;
  // For mode 0750, shifts of 6, 3 and 0 give 7, 5 and 0.
  const auto bits = [&status](int shift) {
    return static_cast<std::uint16_t>((status.st_mode >> shift) & 7);
  };
  std::string blob;
  const auto put = [&blob](auto value) { blob.append(reinterpret_cast<const char*>(&value), sizeof value); };
  // The parameter types fix the layout at 2 + 2 + 4 bytes, so with one extra entry the blob is 4 +
  // 5 * 8 = 44 bytes.
  const auto entry = [&put](std::uint16_t tag, std::uint16_t permissions, std::uint32_t id) {
    put(tag);
    put(permissions);
    put(id);
  };
  put(std::uint32_t{2});
  entry(kOwner, bits(6), kNoId);
  for (const AclEntry& e : extra)
    if (e.kind == AclEntry::Kind::kUser) entry(kUser, 7, e.id);
  entry(kOwningGroup, bits(3), kNoId);
  for (const AclEntry& e : extra)
    if (e.kind == AclEntry::Kind::kGroup) entry(kGroup, 7, e.id);
  entry(kMask, 7, kNoId);
  entry(kOthers, bits(0), kNoId);
  return setxattr(path.c_str(), "system.posix_acl_access", blob.data(), blob.size(), 0) == 0;
}

// The groups go first, since after setresuid the process may no longer change them. Setting the
// saved ids too leaves no way back, so this belongs in a forked child.
bool dropTo(uid_t uid) {
  // Alice and bob are both in team, as the fixture's /etc/group says.
  const gid_t groups[] = {kTeam};
  return setgroups(1, groups) == 0 && setresgid(uid, uid, uid) == 0 && setresuid(uid, uid, uid) == 0;
}

uid_t ownerOf(const std::string& path, bool followLinks) { return statusOf(path, followLinks).st_uid; }

// A dangling link exists too, as lstat looks at the link itself; any error counts as absent.
bool exists(const std::string& path) {
  struct stat status {};
  return lstat(path.c_str(), &status) == 0;
}

void EnsureAttack::SetUp() {
  FSHELPER_SKIP_IF(test::otherUsersMissing());
  ScratchNamespaceTest::SetUp();
  // A skip in the base class returns from its SetUp alone, so it has to be asked for here.
  if (IsSkipped()) return;
  accounts_ = path("accounts");
  std::ofstream(accounts_) << kAttackAccounts;
  groups_ = path("group");
  std::ofstream(groups_) << kAttackGroups;
  etc_ = path("etc");
  ASSERT_EQ(mkdir(etc_.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((etc_ + "/userdb").c_str(), 0755), 0);
  std::ofstream(etc_ + "/nsswitch.conf") << "passwd: files\ngroup: files\n";
  for (const char* file : {"/passwd", "/group", "/gshadow"}) std::ofstream(etc_ + file) << "";
  for (const char* dir : {"srv", "srv/alice", "rootdir", "rootdir/b", "rootdir/b/c", "empty"}) {
    ASSERT_EQ(mkdir(path(dir).c_str(), 0755), 0) << dir;
  }
  ASSERT_EQ(chown(path("srv/alice").c_str(), kAlice, kAlice), 0);
  home_ = path("srv/alice");
}

// True when the child dropped its rights, step returned true and the child exited normally. What
// step changes in memory, test failures included, stays in the child.
bool EnsureAttack::asUser(uid_t uid, const std::function<bool()>& step) {
  const pid_t pid = fork();
  if (pid == 0) {
    const bool dropped = dropTo(uid);
    _exit(dropped && step() ? 0 : 1);
  }
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool EnsureAttack::plantLink(const std::string& text, const std::string& path, uid_t owner) {
  // lchown gives away the link itself; chown would change the owner of its target.
  return symlink(text.c_str(), path.c_str()) == 0 && lchown(path.c_str(), owner, owner) == 0;
}

// A group of 0 stands for the owner's own number. The mode is set by chmod because the umask would
// cut bits from the one given to mkdir.
void EnsureAttack::makeDirectory(const std::string& relative, uid_t owner, mode_t mode, gid_t group) {
  const std::string made = at(relative);
  ASSERT_EQ(mkdir(made.c_str(), 0700), 0) << errnoText(made);
  ASSERT_EQ(chown(made.c_str(), owner, group != 0 ? group : owner), 0);
  ASSERT_EQ(chmod(made.c_str(), mode), 0);
}

// The two names change places in one step, so neither is missing at any moment; both must exist on
// one file system.
bool EnsureAttack::exchange(const std::string& one, const std::string& other) {
  return renameat2(AT_FDCWD, one.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE) == 0;
}

Outcome EnsureAttack::heldRun(const std::vector<std::string>& arguments,
                              const std::function<void()>& whileHeld) {
  const std::string fifo = path("passwd.fifo");
  unlink(fifo.c_str());
  Outcome outcome;
  // Stands if mkfifo fails; otherwise the outcome of the run replaces it.
  outcome.setupError = "mkfifo";
  if (mkfifo(fifo.c_str(), 0644) != 0) return outcome;
  std::thread run(
      [&] { outcome = ensure(arguments, RunAs().etcFrom(etc_).accountsFrom(fifo).groupsFrom(groups_)); });
  // The lookup opens the file twice: for the process's own account, and for
  // the name. One writer serves both: each search reads the accounts whole
  // in one read and stops at its line, so a copy is written only when the
  // one before has been taken.
  const int fd = openWhenRead(fifo);
  const bool held = fd >= 0;
  if (held) {
    // The fifo is empty but has a writer, so the run's read waits until the text is written below.
    whileHeld();
    const std::string text = kAttackAccounts;
    for (int search = 0; search < 2; ++search) {
      // A failure must not leave the function here: destroying a thread that has not been joined
      // ends the process.
      EXPECT_TRUE(writeWhenRead(fd, text));
      EXPECT_TRUE(drained(fd));
    }
    close(fd);
  }
  // The thread writes outcome, so it may be read only after this.
  run.join();
  EXPECT_TRUE(held) << "the run never read the account file: " << outcome.err;
  return outcome;
}

// A child swaps for one second while runs follow one another here; after each, rootsDirectory must
// still be root's. How many runs succeed depends on timing and is printed, not checked.
void EnsureAttack::race(const std::string& inbox, const std::string& rootsDirectory,
                        const std::function<void(int)>& swap, const char* what) {
  const pid_t swapper = fork();
  if (swapper == 0) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1000);
    asAlice([&] {
      for (int round = 0; std::chrono::steady_clock::now() < end; ++round) swap(round);
      return true;
    });
    _exit(0);
  }
  ASSERT_GT(swapper, 0);
  int runs = 0, successes = 0;
  int status = 0;
  while (waitpid(swapper, &status, WNOHANG) == 0 && !HasFailure()) {
    const Outcome outcome = ensure({"-path", inbox, "-username", "alice"}, asRoot());
    ++runs;
    if (outcome.status == 0) ++successes;
    EXPECT_EQ(ownerOf(rootsDirectory), 0u) << outcome.err;
  }
  // Only 0 means that the child still runs. If the loop has reaped it, waitpid gives -1 and no
  // signal goes to a process id that may be in use again.
  if (waitpid(swapper, &status, WNOHANG) == 0) {
    kill(swapper, SIGKILL);
    waitpid(swapper, &status, 0);
  }
  std::printf("%s: %d runs, %d succeeded\n", what, runs, successes);
}

// A run may succeed or be refused with its attempt's message and status 2; any other ending fails
// the test, as does a change to an untouched directory.
void EnsureAttack::raceAgainst(UserProcess& mover, const std::vector<Attempt>& attempts,
                               UntouchedDirectories& untouched, const std::string& what) {
  ASSERT_TRUE(mover.ready());
  int runs = 0, successes = 0, refusals = 0, endedOtherwise = 0, runsThatChanged = 0;
  // The first few of each, to show.
  std::vector<std::string> others;
  std::vector<std::string> changes;
  constexpr std::size_t kShown = 4;
  const auto noteChanges = [&](const std::vector<std::string>& found) {
    runsThatChanged += found.empty() ? 0 : 1;
    for (const std::string& change : found)
      if (changes.size() < kShown) changes.push_back(change);
  };
  // At least 1 s and 20 runs, so that a loaded machine still gives the
  // mover many chances; at most 1,000 runs, or as long as it steps.
  const auto start = std::chrono::steady_clock::now();
  // 20 runs done in 0.3 s go on to the full second, and 5 runs in the first second go on to 20.
  const auto enough = [&] {
    return runs >= 1000 ||
           (runs >= 20 && std::chrono::steady_clock::now() - start >= std::chrono::seconds(1));
  };
  for (; mover.stepping() && !enough(); ++runs) {
    // Takes the attempts in turn: of three, run 4 uses the one at index 1. The list must not be
    // empty, as its size is the divisor.
    const Attempt& attempt = attempts[static_cast<std::size_t>(runs) % attempts.size()];
    const Outcome outcome =
        ensure({"-path", attempt.dirPath, "-username", "alice"}, asRoot().in(attempt.workingDirectory));
    if (outcome.status == 0) {
      ++successes;
    } else if (outcome.status == 2 && outcome.err.starts_with(failureLine(
                                          "can't create dir " + attempt.dirPath + ": " + attempt.refusal))) {
      // The condition does the counting, so a fifth odd ending is still counted though its text is
      // not kept.
      ++refusals;
    } else if (++endedOtherwise <= static_cast<int>(kShown)) {
      others.push_back(attempt.dirPath + ": status " + std::to_string(outcome.status) + ", " +
                       outcome.setupError + outcome.err.substr(0, outcome.err.find('\n')));
    }
    noteChanges(untouched.changesUndone());
  }
  // What a run changed while the mover had it out of sight shows once it
  // has stopped.
  mover.stop();
  noteChanges(untouched.changesUndone());
  std::printf("%s: %d runs, %d succeeded, %d refused, %d ended otherwise, %d changed what is not alice's\n",
              what.c_str(), runs, successes, refusals, endedOtherwise, runsThatChanged);
  EXPECT_GT(runs, 0);
  // Compared with an empty list rather than tested for emptiness, so that a failure prints the
  // entries.
  EXPECT_EQ(changes, std::vector<std::string>());
  EXPECT_EQ(others, std::vector<std::string>());
}

}  // namespace fshelper::e2e
