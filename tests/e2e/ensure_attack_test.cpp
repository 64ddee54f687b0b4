// fs.ensureDirWritable run by root for a user inside a tree that the user
// controls, while that user (uid 4242) plants links beforehand or swaps
// parts of the path during the run: the run hands over what it made or
// found through the user's own links, and never a directory of root's.
//
// The deterministic attacks hold the run in its account lookup, which
// reads /etc/passwd from a FIFO that the test feeds only after the user
// has swapped the path.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "scratch_namespace.h"

namespace fshelper::e2e {
namespace {

constexpr uid_t kAlice = 4242;
constexpr char kAccounts[] =
    "root:x:0:0:root:/root:/bin/bash\n"
    "alice:x:4242:4242:Alice:/home/alice:/bin/sh\n";

uid_t ownerOf(const std::string& path, bool followLinks = true) { return statusOf(path, followLinks).st_uid; }

bool exists(const std::string& path) {
  struct stat status {};
  return lstat(path.c_str(), &status) == 0;
}

// Layout: srv/alice belongs to alice; rootdir, with b/c inside, and empty
// belong to root.
class EnsureAttack : public ScratchNamespaceTest {
 protected:
  void SetUp() override {
    FSHELPER_SKIP_IF(test::otherUsersMissing());
    ScratchNamespaceTest::SetUp();
    if (IsSkipped()) return;
    accounts_ = path("accounts");
    std::ofstream(accounts_) << kAccounts;
    for (const char* dir : {"srv", "srv/alice", "rootdir", "rootdir/b", "rootdir/b/c", "empty"}) {
      ASSERT_EQ(mkdir(path(dir).c_str(), 0755), 0) << dir;
    }
    ASSERT_EQ(chown(path("srv/alice").c_str(), kAlice, kAlice), 0);
    home_ = path("srv/alice");
  }

  RunAs asRoot() const { return RunAs().accountsFrom(accounts_); }

  // Runs step as alice in a process of its own; false when it failed.
  static bool asAlice(const std::function<bool()>& step) {
    const pid_t pid = fork();
    if (pid == 0) {
      const bool dropped = setgroups(0, nullptr) == 0 && setresgid(kAlice, kAlice, kAlice) == 0 &&
                           setresuid(kAlice, kAlice, kAlice) == 0;
      _exit(dropped && step() ? 0 : 1);
    }
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  // Runs fs.ensureDirWritable held in its account lookup: whileHeld runs
  // once the walk is over and the run waits for /etc/passwd, then the run
  // gets the accounts and goes on.
  Outcome heldRun(const std::vector<std::string>& arguments, const std::function<void()>& whileHeld) {
    const std::string fifo = path("passwd.fifo");
    unlink(fifo.c_str());
    Outcome outcome;
    outcome.setupError = "mkfifo";
    if (mkfifo(fifo.c_str(), 0644) != 0) return outcome;
    std::thread run([&] { outcome = ensure(arguments, RunAs().accountsFrom(fifo)); });
    // The lookup opens the file twice: for the process's own account, and
    // for the name. One writer serves both: each search reads the accounts
    // whole in one read and stops at its line, so a copy is written only
    // when the one before has been taken.
    const int fd = openWhenRead(fifo);
    const bool held = fd >= 0;
    if (held) {
      whileHeld();
      const std::string text = kAccounts;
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

  std::string accounts_;
  std::string home_;

 private:
  // Whether the reader took everything written to fd within 10 s.
  static bool drained(int fd) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int waiting = 1;
    while (std::chrono::steady_clock::now() < end && ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return waiting == 0;
  }

  // Writes text once the fifo has a reader again: between its searches the
  // run closes the file and opens it anew, and a write in between would
  // find no reader. False when none came within 10 s.
  static bool writeWhenRead(int fd, const std::string& text) {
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
  static int openWhenRead(const std::string& fifo) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
      const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0 || errno != ENXIO) return fd;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return -1;
  }
};

TEST_F(EnsureAttack, ADirectorySwappedAfterItsCreationIsTheOneHandedOver) {
  const std::string inbox = home_ + "/inbox";
  const Outcome outcome = heldRun({"-path", inbox, "-username", "alice"}, [&] {
    ASSERT_TRUE(asAlice([&] {
      return rename(inbox.c_str(), (home_ + "/made").c_str()) == 0 &&
             symlink(path("rootdir").c_str(), inbox.c_str()) == 0;
    }));
  });
  expectSuccess(outcome);
  EXPECT_EQ(ownerOf(path("rootdir")), 0u);
  EXPECT_EQ(ownerOf(home_ + "/made"), kAlice);
}

TEST_F(EnsureAttack, AnIntermediateSwappedForALinkDoesNotRedirectTheChange) {
  // a/b/c made by the run; a then swapped for a link to root's rootdir,
  // which holds b/c too.
  const Outcome outcome = heldRun({"-path", home_ + "/a/b/c", "-username", "alice"}, [&] {
    ASSERT_TRUE(asAlice([&] {
      return rename((home_ + "/a").c_str(), (home_ + "/made").c_str()) == 0 &&
             symlink(path("rootdir").c_str(), (home_ + "/a").c_str()) == 0;
    }));
  });
  expectSuccess(outcome);
  EXPECT_EQ(ownerOf(path("rootdir/b/c")), 0u);
  EXPECT_EQ(ownerOf(home_ + "/made/b/c"), kAlice);
  EXPECT_EQ(ownerOf(home_ + "/made/b"), 0u);
}

TEST_F(EnsureAttack, AnExistingDirectorySwappedDuringTheLookupKeepsItsOwner) {
  const std::string inbox = home_ + "/inbox";
  ASSERT_EQ(mkdir(inbox.c_str(), 0755), 0);
  const Outcome outcome = heldRun({"-path", inbox, "-username", "alice"}, [&] {
    ASSERT_TRUE(asAlice([&] {
      return rename(inbox.c_str(), (home_ + "/old").c_str()) == 0 &&
             symlink(path("rootdir").c_str(), inbox.c_str()) == 0;
    }));
  });
  expectSuccess(outcome);
  EXPECT_EQ(ownerOf(path("rootdir")), 0u);
  EXPECT_EQ(ownerOf(home_ + "/old"), kAlice);
}

TEST_F(EnsureAttack, PlantedLinksOfTheUserAreNotFollowedIntoRootsDirectories) {
  struct Case {
    std::string link;
    std::string target;
    std::string dirPath;
    // The link as the refusal names it.
    std::string shown;
  };
  const std::string refused = ": it is owned by uid 4242 and leads to a directory owned by uid 0";
  const Case cases[] = {
      {"inbox", path("rootdir"), home_ + "/inbox", home_ + "/inbox"},
      {"a", path("empty"), home_ + "/a/b/c", home_ + "/a"},
      {"a", path("rootdir/b"), home_ + "/a/../inbox", home_ + "/a"},
      // A relative target, and one through a link of root's.
      {"up", "../..", home_ + "/up/empty/x", home_ + "/up"},
      {"proc", "/proc/self/root" + path("rootdir"), home_ + "/proc", home_ + "/proc"},
      // Nested: alice's link to her own link into root's directory.
      {"outer", home_ + "/inner", home_ + "/outer/x", home_ + "/inner"},
  };
  ASSERT_TRUE(asAlice([&] { return symlink(path("empty").c_str(), (home_ + "/inner").c_str()) == 0; }));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dirPath);
    const std::string link = home_ + "/" + c.link;
    ASSERT_TRUE(asAlice([&] { return symlink(c.target.c_str(), link.c_str()) == 0; }));
    expectFailure(ensure({"-path", c.dirPath, "-username", "alice"}, asRoot()),
                  "can't create dir " + c.dirPath + ": not following symbolic link " + c.shown + refused);
    ASSERT_EQ(unlink(link.c_str()), 0);
  }
  for (const char* dir : {"rootdir", "rootdir/b", "rootdir/b/c", "empty"})
    EXPECT_EQ(ownerOf(path(dir)), 0u) << dir;
  EXPECT_FALSE(exists(path("empty/b")));
  EXPECT_FALSE(exists(path("empty/x")));
  EXPECT_FALSE(exists(path("rootdir/inbox")));
}

TEST_F(EnsureAttack, LinksOfRootAndTheUsersOwnLinksAreFollowed) {
  // Root's link leads anywhere, and its target gets the user.
  ASSERT_EQ(symlink(path("rootdir").c_str(), (home_ + "/byroot").c_str()), 0);
  ASSERT_EQ(lchown((home_ + "/byroot").c_str(), 0, 0), 0);
  expectSuccess(ensure({"-path", home_ + "/byroot", "-username", "alice"}, asRoot()));
  EXPECT_EQ(ownerOf(path("rootdir")), kAlice);

  // Alice's links within her own tree, absolute and relative, chained.
  ASSERT_TRUE(asAlice([&] {
    return mkdir((home_ + "/real").c_str(), 0755) == 0 &&
           symlink((home_ + "/real").c_str(), (home_ + "/mine").c_str()) == 0 &&
           symlink("mine/../real", (home_ + "/again").c_str()) == 0;
  }));
  expectSuccess(ensure({"-path", home_ + "/mine/new", "-username", "alice"}, asRoot()));
  expectSuccess(ensure({"-path", home_ + "/again/newer/", "-username", "alice"}, asRoot()));
  for (const char* made : {"/real/new", "/real/newer"}) {
    EXPECT_EQ(ownerOf(home_ + made), kAlice) << made;
    EXPECT_EQ(statusOf(home_ + made).st_mode & 07777, 0755u) << made;
  }
  // A process running as alice follows her links wherever they lead.
  ASSERT_TRUE(asAlice([&] { return symlink(path("rootdir").c_str(), (home_ + "/out").c_str()) == 0; }));
  expectSuccess(ensure({"-path", home_ + "/out"}, RunAs().accountsFrom(accounts_).user(kAlice)));
}

TEST_F(EnsureAttack, DanglingLinksAndDotDotKeepTheirTexts) {
  const std::string dangling = home_ + "/dangling";
  ASSERT_TRUE(asAlice([&] { return symlink(path("nowhere").c_str(), dangling.c_str()) == 0; }));
  struct Case {
    std::string dirPath;
    std::string failed;
  };
  const Case cases[] = {
      {dangling, dangling},        {dangling + "/", dangling + "/"}, {dangling + "//", dangling + "//"},
      {dangling + "/.", dangling}, {dangling + "/x/y", dangling},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dirPath);
    expectFailure(ensure({"-path", c.dirPath, "-username", "alice"}, asRoot()),
                  "can't create dir " + c.dirPath + ": mkdir " + c.failed + ": file exists");
  }
  EXPECT_FALSE(exists(path("nowhere")));

  // "a/../b" makes a, then b beside it; b goes to the user, a stays root's.
  expectSuccess(ensure({"-path", home_ + "/a/../b", "-username", "alice"}, asRoot()));
  EXPECT_EQ(ownerOf(home_ + "/a"), 0u);
  EXPECT_EQ(ownerOf(home_ + "/b"), kAlice);
  // A link loop, and a chain longer than the system follows.
  ASSERT_TRUE(asAlice([&] { return symlink("loop", (home_ + "/loop").c_str()) == 0; }));
  expectFailure(ensure({"-path", home_ + "/loop/x"}, asRoot()),
                "can't create dir " + home_ + "/loop/x: mkdir " + home_ + "/loop: file exists");
  std::string chained = "d";
  ASSERT_EQ(mkdir((home_ + "/d").c_str(), 0755), 0);
  for (int i = 0; i < 41; ++i) {
    const std::string next = "l" + std::to_string(i);
    ASSERT_EQ(symlink(chained.c_str(), (home_ + "/" + next).c_str()), 0);
    chained = next;
  }
  // l39 is 40 links from d, l40 one more.
  expectSuccess(ensure({"-path", home_ + "/l39/in40"}, asRoot()));
  EXPECT_TRUE(exists(home_ + "/d/in40"));
  expectFailure(ensure({"-path", home_ + "/l40/in41"}, asRoot()),
                "can't create dir " + home_ + "/l40/in41: mkdir " + home_ + "/l40: file exists");
}

TEST_F(EnsureAttack, RacingSwapsNeverHandOverRootsDirectory) {
  // Alice swaps her inbox for a link to root's directory as fast as she can
  // while root runs again and again; bounded in time.
  const std::string inbox = home_ + "/inbox";
  const pid_t swapper = fork();
  if (swapper == 0) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1000);
    asAlice([&] {
      for (int i = 0; std::chrono::steady_clock::now() < end; ++i) {
        const std::string away = home_ + "/away" + std::to_string(i % 4);
        rmdir(away.c_str());
        rename(inbox.c_str(), away.c_str());
        symlink(path("rootdir").c_str(), inbox.c_str());
        unlink(inbox.c_str());
      }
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
    EXPECT_EQ(ownerOf(path("rootdir")), 0u) << outcome.err;
  }
  if (waitpid(swapper, &status, WNOHANG) == 0) {
    kill(swapper, SIGKILL);
    waitpid(swapper, &status, 0);
  }
  std::printf("swapping inbox: %d runs, %d succeeded\n", runs, successes);
}

}  // namespace
}  // namespace fshelper::e2e
