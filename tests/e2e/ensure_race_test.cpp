// fs.ensureDirWritable racing other processes: many runs creating one deep
// path at once, and a directory swapped for a link to a file while a run
// hands it to a user.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "scratch_namespace.h"

namespace fshelper::e2e {
namespace {

using EnsureRace = ScratchNamespaceTest;

// Runs every argument list at once: each child waits, after fork, until all
// are ready, so that the binaries start together.
std::vector<Outcome> runTogether(const std::vector<std::vector<std::string>>& argumentLists) {
  int ready[2], start[2];
  if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(start, O_CLOEXEC) != 0) return {};
  RunOptions options;
  options.setup = [&]() -> std::string {
    char byte = 'r';
    if (write(ready[1], &byte, 1) != 1 || read(start[0], &byte, 1) != 1) return "start signal";
    return {};
  };
  std::vector<Outcome> outcomes(argumentLists.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < argumentLists.size(); ++i) {
    threads.emplace_back([&, i] { outcomes[i] = run(argumentLists[i], options); });
  }
  // A child that fails before it is ready reports that itself; the others
  // must not wait for it for ever.
  pollfd readiness{.fd = ready[0], .events = POLLIN, .revents = 0};
  for (std::size_t count = 0; count < argumentLists.size() && poll(&readiness, 1, 10'000) == 1; ++count) {
    char byte;
    if (read(ready[0], &byte, 1) != 1) break;
  }
  const std::string go(argumentLists.size(), 'g');
  const bool started = write(start[1], go.data(), go.size()) == static_cast<ssize_t>(go.size());
  for (std::thread& thread : threads) thread.join();
  for (int fd : {ready[0], ready[1], start[0], start[1]}) close(fd);
  if (!started) return {};
  return outcomes;
}

TEST_F(EnsureRace, FiftyPairsCreateOneDeepTreeAtOnce) {
  const int pairs = runsSlowly() ? 10 : 50;
  std::string shared = path("race");
  for (int level = 0; level < 30; ++level) shared += "/level" + std::to_string(level);
  std::vector<std::vector<std::string>> argumentLists;
  for (int pair = 0; pair < pairs; ++pair) {
    // Both of a pair ask for the same leaf; all share the deep ancestors.
    const std::string leaf = shared + "/pair" + std::to_string(pair) + "/a/b/c";
    for (int twin = 0; twin < 2; ++twin) argumentLists.push_back({"fs.ensureDirWritable", "-path", leaf});
  }
  const std::vector<Outcome> outcomes = runTogether(argumentLists);
  ASSERT_EQ(outcomes.size(), argumentLists.size());
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    SCOPED_TRACE(argumentLists[i][2]);
    expectSuccess(outcomes[i]);
    EXPECT_TRUE(S_ISDIR(statusOf(argumentLists[i][2]).st_mode));
  }
}

// A helper process that changes what a path is, in a loop, until its time is up.
pid_t startSwapper(std::chrono::milliseconds duration, const std::function<void()>& swapOnce) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  const auto end = std::chrono::steady_clock::now() + duration;
  while (std::chrono::steady_clock::now() < end) swapOnce();
  _exit(0);
}

bool stillRunning(pid_t pid) {
  int status = 0;
  return waitpid(pid, &status, WNOHANG) == 0;
}

struct Tally {
  int runs = 0;
  std::map<std::string, int> byOutcome;

  // The counts, with the swapped path written as T/d.
  std::string summary(const std::string& path) const {
    std::string text = std::to_string(runs) + " runs:";
    for (const auto& [key, count] : byOutcome) {
      std::string outcome = key;
      for (std::size_t at; (at = outcome.find(path)) != std::string::npos;)
        outcome.replace(at, path.size(), "T/d");
      text += " " + std::to_string(count) + " " + outcome + ";";
    }
    return text;
  }
};

// The failure line of a run, or "success".
std::string outcomeOf(const Outcome& outcome) {
  if (outcome.status == 0 && outcome.err.empty()) return "success";
  const std::size_t end = outcome.err.find('\n');
  return outcome.err.substr(0, end);
}

// What a run may end with while the path is swapped under it: success, or
// a refused creation or ownership change. Anything else fails the test.
void expectOneOf(const std::string& outcome, const std::vector<std::string>& allowed) {
  EXPECT_NE(std::find(allowed.begin(), allowed.end(), outcome), allowed.end()) << outcome;
}

// The ownership change must never reach a file that a link in place of
// the directory points to.
class SwappedDirectory : public EnsureRace {
 protected:
  void SetUp() override {
    EnsureRace::SetUp();
    if (IsSkipped()) return;
    FSHELPER_SKIP_IF(test::otherUsersMissing());
    dir_ = path("t/d");
    secret_ = path("t/secret");
    spare_ = path("t/spare");
    ASSERT_EQ(mkdir(path("t").c_str(), 0755), 0);
    const int fd = open(secret_.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
  }

  // Runs fshelper on dir_ as bob until the swapper is done; check runs
  // after each run.
  Tally runWhileSwapping(pid_t swapper, const std::function<void(const std::string&)>& check) {
    Tally tally;
    do {
      const std::string outcome = outcomeOf(ensure({"-path", dir_, "-username", "bob"}));
      ++tally.runs;
      ++tally.byOutcome[outcome];
      const struct stat secret = statusOf(secret_, false);
      EXPECT_EQ(secret.st_uid, 0u) << "the file was given away after: " << outcome;
      EXPECT_EQ(secret.st_mode & 07777, 0600u);
      check(outcome);
    } while (stillRunning(swapper) && !HasFailure());
    if (stillRunning(swapper)) kill(swapper, SIGKILL);
    waitpid(swapper, nullptr, 0);
    return tally;
  }

  std::string dir_;
  std::string secret_;
  std::string spare_;
};

constexpr std::chrono::milliseconds kSwapTime{1000};

TEST_F(SwappedDirectory, ExchangedAtomicallyWithALinkToAFile) {
  // One directory and one link trade places: the path always names one of them.
  ASSERT_EQ(mkdir(dir_.c_str(), 0755), 0);
  ASSERT_EQ(symlink(secret_.c_str(), spare_.c_str()), 0);
  const int directory = open(dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(directory, 0);
  const pid_t swapper = startSwapper(
      kSwapTime, [&] { renameat2(AT_FDCWD, dir_.c_str(), AT_FDCWD, spare_.c_str(), RENAME_EXCHANGE); });
  // The directory goes back to root before each run, so that a success
  // shows that the run gave this very directory away, and nothing else.
  ASSERT_EQ(fchownat(directory, "", 0, static_cast<gid_t>(-1), AT_EMPTY_PATH), 0);
  const Tally tally = runWhileSwapping(swapper, [&](const std::string& outcome) {
    expectOneOf(outcome,
                {"success", "panic: can't create dir " + dir_ + ": mkdir " + dir_ + ": not a directory",
                 "panic: chown " + dir_ + ": not a directory"});
    struct stat status {};
    ASSERT_EQ(fstat(directory, &status), 0);
    EXPECT_EQ(status.st_uid, outcome == "success" ? 1001u : 0u) << outcome;
    ASSERT_EQ(fchownat(directory, "", 0, static_cast<gid_t>(-1), AT_EMPTY_PATH), 0);
  });
  close(directory);
  std::printf("exchanged: %s\n", tally.summary(dir_).c_str());
}

TEST_F(SwappedDirectory, RemovedAndReplacedByALinkToAFile) {
  // The path is by turns a directory, missing, a link to the file, and
  // missing again; a run may create the directory and find the link when
  // it changes the owner.
  const pid_t swapper = startSwapper(kSwapTime, [&] {
    mkdir(dir_.c_str(), 0755);
    rmdir(dir_.c_str());
    symlink(secret_.c_str(), dir_.c_str());
    unlink(dir_.c_str());
  });
  const std::string mkdirFailure = "panic: can't create dir " + dir_ + ": mkdir " + dir_ + ": ";
  const std::string chownFailure = "panic: chown " + dir_ + ": ";
  const Tally tally = runWhileSwapping(swapper, [&](const std::string& outcome) {
    expectOneOf(outcome, {"success", mkdirFailure + "not a directory", mkdirFailure + "file exists",
                          chownFailure + "not a directory", chownFailure + "no such file or directory"});
  });
  std::printf("replaced: %s\n", tally.summary(dir_).c_str());
}

}  // namespace
}  // namespace fshelper::e2e
