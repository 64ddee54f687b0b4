#include "ensure_attack.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <thread>

namespace fshelper::e2e {

namespace {

// Whether the reader took everything written to fd within 10 s.
bool drained(int fd) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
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
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous {};
  sigaction(SIGPIPE, &ignore, &previous);
  bool written = false;
  while (!written && std::chrono::steady_clock::now() < end) {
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
    const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0 || errno != ENXIO) return fd;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return -1;
}

}  // namespace

uid_t ownerOf(const std::string& path, bool followLinks) { return statusOf(path, followLinks).st_uid; }

bool exists(const std::string& path) {
  struct stat status {};
  return lstat(path.c_str(), &status) == 0;
}

void EnsureAttack::SetUp() {
  FSHELPER_SKIP_IF(test::otherUsersMissing());
  ScratchNamespaceTest::SetUp();
  if (IsSkipped()) return;
  accounts_ = path("accounts");
  std::ofstream(accounts_) << kAttackAccounts;
  for (const char* dir : {"srv", "srv/alice", "rootdir", "rootdir/b", "rootdir/b/c", "empty"}) {
    ASSERT_EQ(mkdir(path(dir).c_str(), 0755), 0) << dir;
  }
  ASSERT_EQ(chown(path("srv/alice").c_str(), kAlice, kAlice), 0);
  home_ = path("srv/alice");
}

bool EnsureAttack::asUser(uid_t uid, const std::function<bool()>& step) {
  const pid_t pid = fork();
  if (pid == 0) {
    const bool dropped =
        setgroups(0, nullptr) == 0 && setresgid(uid, uid, uid) == 0 && setresuid(uid, uid, uid) == 0;
    _exit(dropped && step() ? 0 : 1);
  }
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool EnsureAttack::plantLink(const std::string& text, const std::string& path, uid_t owner) {
  return symlink(text.c_str(), path.c_str()) == 0 && lchown(path.c_str(), owner, owner) == 0;
}

Outcome EnsureAttack::heldRun(const std::vector<std::string>& arguments,
                              const std::function<void()>& whileHeld) {
  const std::string fifo = path("passwd.fifo");
  unlink(fifo.c_str());
  Outcome outcome;
  outcome.setupError = "mkfifo";
  if (mkfifo(fifo.c_str(), 0644) != 0) return outcome;
  std::thread run([&] { outcome = ensure(arguments, RunAs().accountsFrom(fifo)); });
  // The lookup opens the file twice: for the process's own account, and for
  // the name. One writer serves both: each search reads the accounts whole
  // in one read and stops at its line, so a copy is written only when the
  // one before has been taken.
  const int fd = openWhenRead(fifo);
  const bool held = fd >= 0;
  if (held) {
    whileHeld();
    const std::string text = kAttackAccounts;
    for (int search = 0; search < 2; ++search) {
      EXPECT_TRUE(writeWhenRead(fd, text));
      EXPECT_TRUE(drained(fd));
    }
    close(fd);
  }
  run.join();
  EXPECT_TRUE(held) << "the run never read the account file: " << outcome.err;
  return outcome;
}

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
  if (waitpid(swapper, &status, WNOHANG) == 0) {
    kill(swapper, SIGKILL);
    waitpid(swapper, &status, 0);
  }
  std::printf("%s: %d runs, %d succeeded\n", what, runs, successes);
}

}  // namespace fshelper::e2e
