// A run of fs.ensureDirWritable for alice that fails after its creation and
// before its ownership change leaves the new directory root's, in her tree;
// running the command again finishes it: the directory becomes hers. Each
// way such a run ends: killed (SIGTERM about 1 s in, while it waits for the
// account file), stopped by its 5 s bound while reading the account file
// (a FUSE file that stops answering, bound over /etc/passwd), and given a
// login that is not found.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "ensure_attack.h"
#include "scripted_fuse.h"

namespace fshelper::e2e {
namespace {

using std::chrono::milliseconds;

class EnsureRerun : public EnsureAttack {
 protected:
  // The failed run left inbox root's and empty; a rerun gives it to alice.
  void expectRerunFinishes(const std::string& inbox) {
    ASSERT_TRUE(exists(inbox));
    EXPECT_EQ(ownerOf(inbox), 0u);
    expectSuccess(ensure({"-path", inbox, "-username", "alice"}, asRoot()));
    EXPECT_EQ(ownerOf(inbox), kAlice);
    // Its parent, made on the way, stays root's.
    EXPECT_EQ(ownerOf(inbox.substr(0, inbox.rfind('/'))), 0u);
  }
};

TEST_F(EnsureRerun, AfterARunKilledWhileItLookedUpTheAccount) {
  const std::string inbox = home_ + "/a/inbox";
  const std::string fifo = path("passwd.fifo");
  const std::string pidFile = path("pid");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  Outcome outcome;
  const auto started = std::chrono::steady_clock::now();
  std::thread run([&] {
    outcome = ensure({"-path", inbox, "-username", "alice"},
                     RunAs().accountsFrom(fifo).groupsFrom(groups_).then([&pidFile] {
                       return writeFile(pidFile, std::to_string(getpid())) ? "" : "write the pid";
                     }));
  });
  // The writing end opens once the run waits to read the accounts; from
  // then on it waits for bytes that never come.
  int writer = -1;
  for (int tries = 0; writer < 0 && tries < 10'000; ++tries) {
    writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer < 0) std::this_thread::sleep_for(milliseconds(1));
  }
  EXPECT_GE(writer, 0) << "the run never read the account file";
  std::this_thread::sleep_until(started + milliseconds(1000));
  pid_t pid = 0;
  std::ifstream(pidFile) >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_EQ(kill(pid, SIGTERM), 0);
  run.join();
  // Its helper went with it: nothing reads the account file any more.
  if (writer >= 0) close(writer);
  EXPECT_EQ(outcome.signal, SIGTERM) << outcome.err;
  expectRerunFinishes(inbox);
}

TEST_F(EnsureRerun, AfterARunStoppedByItsBoundWhileReadingTheAccountFile) {
  FSHELPER_SKIP_IF(test::fuseDeviceMissing());
  const std::string inbox = home_ + "/a/inbox";
  ScriptedFuse server;
  ASSERT_EQ(server.start(path("dead"), {.answer = FuseAnswer::kNever}), "");
  const std::string passwd = path("dead/passwd");
  // The server stops answering once the run has bound its file over
  // /etc/passwd, which asks it.
  const Outcome outcome = ensure({"-path", inbox, "-username", "alice"},
                                 RunAs().accountsFrom(passwd).groupsFrom(groups_).then([&] {
                                   server.arm();
                                   usleep(50'000);
                                   return std::string();
                                 }));
  expectFailure(outcome, "user alice not found. open /etc/passwd: operation timed out");
  // The request given up ends with the server: nothing of that run is left
  // to finish its work.
  server.stop();
  expectRerunFinishes(inbox);
}

TEST_F(EnsureRerun, AfterARunGivenALoginThatIsNotFound) {
  const std::string inbox = home_ + "/a/inbox";
  expectFailure(ensure({"-path", inbox, "-username", "alic"}, asRoot()),
                "user alic not found. user: unknown user alic");
  expectRerunFinishes(inbox);
}

TEST_F(EnsureRerun, NotWhereOthersCouldHavePutWhatTheFailedRunLeft) {
  // In a directory that group team may write, a directory of root's that a
  // failed run left could as well be one that bob put there: it is not
  // handed over, and an administrator hands it over or removes it (the
  // manual page shows a layout where this does not arise).
  makeDirectory("shared", 0, 02775, kTeam);
  const std::string mine = path("shared/alice");
  expectFailure(ensure({"-path", mine, "-username", "alic"}, asRoot()),
                "user alic not found. user: unknown user alic");
  expectFailure(ensure({"-path", mine, "-username", "alice"}, asRoot()),
                "can't create dir " + mine + ": not using directory " + mine +
                    ": it is owned by uid 0 and any member of group 5000 could have put it there");
  EXPECT_EQ(ownerOf(mine), 0u);
  // Nor one that is not empty, in her own tree.
  const std::string kept = home_ + "/kept";
  expectFailure(ensure({"-path", kept, "-username", "alic"}, asRoot()),
                "user alic not found. user: unknown user alic");
  ASSERT_TRUE(writeFile(kept + "/notes", "root's"));
  expectFailure(ensure({"-path", kept, "-username", "alice"}, asRoot()),
                "can't create dir " + kept + ": not using directory " + kept +
                    ": it is owned by uid 0 and uid 4242 could have put it there");
  EXPECT_EQ(ownerOf(kept), 0u);
}

TEST_F(EnsureRerun, PerProjectDirectoriesInTheLayoutTheManualPageShows) {
  // A group directory that holds the projects: the project's directory,
  // made by the first run as root's there, is refused to every later run.
  makeDirectory("shared", 0, 02775, kTeam);
  expectSuccess(ensure({"-path", path("shared/proj/alice"), "-username", "alice"}, asRoot()));
  const std::string later = path("shared/proj/alice/inbox");
  expectFailure(ensure({"-path", later, "-username", "alice"}, asRoot()),
                "can't create dir " + later + ": not using directory " + path("shared/proj") +
                    ": it is owned by uid 0 and any member of group 5000 could have put it there");
  // The projects in a directory that only root may write, each project's
  // directory made beforehand (the group may write that one), and each
  // member's own directory asked for first.
  makeDirectory("projects", 0, 02755, kTeam);
  makeDirectory("projects/proj", 0, 02775, kTeam);
  for (const char* request :
       {"projects/proj/alice", "projects/proj/alice/inbox", "projects/proj/alice/inbox"}) {
    SCOPED_TRACE(request);
    expectSuccess(ensure({"-path", path(request), "-username", "alice"}, asRoot()));
    EXPECT_EQ(ownerOf(path(request)), kAlice);
  }
  expectSuccess(ensure({"-path", path("projects/proj/bob"), "-username", "bob"}, asRoot()));
  EXPECT_EQ(ownerOf(path("projects/proj/bob")), kBob);
}

}  // namespace
}  // namespace fshelper::e2e
