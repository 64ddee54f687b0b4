// fs.disks and fs.usage against file systems that answer late, never, or
// do not even read their requests (scripted_fuse.h): the run ends within
// its bound with the healthy mounts' real sizes, its caller's wait and
// reads of standard output and error return, and what the run leaves
// behind (helpers stuck in the kernel) holds no descriptor and goes once
// the file system's server ends.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "scripted_fuse.h"
#include "support.h"

namespace fshelper::e2e {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

struct Sizes {
  unsigned long long free = 0;
  unsigned long long full = 0;
  friend bool operator==(const Sizes&, const Sizes&) = default;
};

std::ostream& operator<<(std::ostream& out, const Sizes& sizes) {
  return out << "{free " << sizes.free << ", full " << sizes.full << "}";
}

unsigned long long numberAfter(const std::string& object, const std::string& key) {
  const std::size_t at = object.find("\"" + key + "\":");
  return at == std::string::npos ? ~0ULL : std::strtoull(object.c_str() + at + key.size() + 3, nullptr, 10);
}

// The sizes fs.disks gave each mount point.
std::map<std::string, Sizes> sizesByMount(const std::string& json) {
  std::map<std::string, Sizes> sizes;
  for (std::size_t open = json.find('{'); open != std::string::npos; open = json.find('{', open + 1)) {
    const std::string object = json.substr(open, json.find('}', open) - open);
    const std::size_t mount = object.find("\"mount\":\"");
    if (mount == std::string::npos) continue;
    const std::size_t begin = mount + 9;
    sizes[object.substr(begin, object.find('"', begin) - begin)] = {numberAfter(object, "freeSize"),
                                                                    numberAfter(object, "fullSize")};
  }
  return sizes;
}

// Processes whose parent is this test, besides the given ones.
std::vector<pid_t> adoptedProcesses(const std::vector<pid_t>& besides) {
  std::vector<pid_t> found;
  DIR* proc = opendir("/proc");
  while (const dirent* entry = proc != nullptr ? readdir(proc) : nullptr) {
    const pid_t pid = std::atoi(entry->d_name);
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int parent = 0;
    if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &parent) != 2) continue;
    if (parent == getpid() && state != 'Z' &&
        std::find(besides.begin(), besides.end(), pid) == besides.end()) {
      found.push_back(pid);
    }
  }
  if (proc != nullptr) closedir(proc);
  return found;
}

int descriptorCount(pid_t pid) {
  int count = 0;
  DIR* fds = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  while (const dirent* entry = fds != nullptr ? readdir(fds) : nullptr) {
    if (entry->d_name[0] != '.') ++count;
  }
  if (fds != nullptr) closedir(fds);
  return count;
}

// Reaps the given processes; false when one is still there after the time.
bool allGoneWithin(const std::vector<pid_t>& pids, milliseconds time) {
  const auto until = Clock::now() + time;
  for (const pid_t pid : pids) {
    for (;;) {
      const pid_t reaped = waitpid(pid, nullptr, WNOHANG | __WALL);
      if (reaped == pid || (reaped < 0 && errno == ECHILD)) break;
      if (Clock::now() > until) return false;
      std::this_thread::sleep_for(milliseconds(10));
    }
  }
  return true;
}

class StalledMounts : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!canUseMountNamespaces()) GTEST_SKIP() << test::mountNamespacesMissing();
    if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/fuse is not available";
    if (runsWrapped()) GTEST_SKIP() << "a wrapped run (valgrind) makes its requests in-process";
    // Helpers left behind by a run come to this process when the run ends.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    mounts_.emplace("stalled-base", "size=1m,mode=0755");
    ASSERT_EQ(mounts_->problem(), "");
    base_ = mounts_->base();
  }

  // The servers end before the file system they are mounted on goes.
  void TearDown() override {
    servers_.clear();
    mounts_.reset();
  }

  ScriptedFuse& serve(const std::string& name, FuseScript script) {
    servers_.push_back(std::make_unique<ScriptedFuse>());
    EXPECT_EQ(servers_.back()->start(path(name), script), "");
    return *servers_.back();
  }

  void armAll() {
    for (auto& server : servers_) server->arm();
    // The server reads the control pipe before its next request.
    std::this_thread::sleep_for(milliseconds(50));
  }

  std::vector<pid_t> serverPids() const {
    std::vector<pid_t> pids;
    for (const auto& server : servers_) pids.push_back(server->serverPid());
    return pids;
  }

  // Runs fshelper and measures it until its exit and the end of both of its
  // streams, which is what the caller waits for.
  Outcome timedRun(const std::vector<std::string>& arguments, milliseconds& took, e2e::Setup setup = {}) {
    RunOptions options;
    options.setup = std::move(setup);
    const auto start = Clock::now();
    Outcome outcome = run(arguments, options);
    took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    return outcome;
  }

  // What the run left behind: stuck, holding no descriptor, and gone once
  // the servers end.
  void expectLeftBehindHarmless(std::size_t atLeast) {
    const std::vector<pid_t> left = adoptedProcesses(serverPids());
    EXPECT_GE(left.size(), atLeast);
    for (const pid_t pid : left) EXPECT_EQ(descriptorCount(pid), 0) << "helper " << pid;
    for (auto& server : servers_) server->stop();
    EXPECT_TRUE(allGoneWithin(left, milliseconds(5000)));
    EXPECT_TRUE(adoptedProcesses({}).empty());
  }

  std::string path(const std::string& name) const { return base_ + "/" + name; }

  std::optional<ScratchMounts> mounts_;
  std::string base_;
  std::vector<std::unique_ptr<ScriptedFuse>> servers_;
};

const Sizes kFuseSizes{kFuseFreeSize, kFuseFullSize};
const Sizes kMebibyte{1048576, 1048576};
const Sizes kNone{0, 0};

TEST_F(StalledMounts, DisksListsEveryMountWithinItsBound) {
  ASSERT_EQ(mountTmpfs(path("before")), "");
  serve("dead", {.answer = FuseAnswer::kNever});
  ASSERT_EQ(mountTmpfs(path("dead/cached")), "");
  ASSERT_EQ(mountTmpfs(path("dead/fresh")), "");
  serve("late1", {.answer = FuseAnswer::kLate, .lateMilliseconds = 1000});
  serve("late3", {.answer = FuseAnswer::kLate, .lateMilliseconds = 3000});
  ASSERT_EQ(mountTmpfs(path("after")), "");
  armAll();

  milliseconds took{};
  const Outcome outcome = timedRun({"fs.disks"}, took);
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.err, "");
  // The stalled requests run at once: about 2 s in all, not 2 s each.
  EXPECT_GE(took, milliseconds(1900));
  EXPECT_LT(took, milliseconds(4500));
  const std::map<std::string, Sizes> sizes = sizesByMount(outcome.out);
  const std::map<std::string, Sizes> expected = {
      {path("before"), kMebibyte},
      {path("dead"), kNone},
      // Its name is trusted without the server: the walk passes the dead
      // mount and reaches the file system beneath.
      {path("dead/cached"), kMebibyte},
      // Its name must be looked up again, which the server never answers.
      {path("dead/fresh"), kNone},
      {path("late1"), kFuseSizes},
      {path("late3"), kNone},
      {path("after"), kMebibyte},
  };
  for (const auto& [mount, want] : expected) {
    ASSERT_TRUE(sizes.contains(mount)) << mount << " missing in " << outcome.out;
    EXPECT_EQ(sizes.at(mount), want) << mount;
  }
  expectLeftBehindHarmless(2);
}

TEST_F(StalledMounts, UsageTimesOutAfterFiveSeconds) {
  serve("dead", {.answer = FuseAnswer::kNever});
  armAll();
  milliseconds took{};
  const Outcome outcome = timedRun({"fs.usage", "-dirPath", path("dead")}, took);
  EXPECT_EQ(outcome.status, 2);
  EXPECT_EQ(outcome.out, "");
  const std::string failure = "panic: operation timed out\n\n";
  EXPECT_EQ(outcome.err.substr(0, failure.size()), failure);
  EXPECT_GE(took, milliseconds(4900));
  EXPECT_LT(took, milliseconds(7000));
  expectLeftBehindHarmless(1);
}

TEST_F(StalledMounts, UsageOfALateAnswerInsideTheBound) {
  serve("late", {.answer = FuseAnswer::kLate, .lateMilliseconds = 2500});
  armAll();
  milliseconds took{};
  const Outcome outcome = timedRun({"fs.usage", "-dirPath", path("late")}, took);
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, R"({"freeSize":1024000,"fullSize":4096000})");
  EXPECT_LT(took, milliseconds(4500));
}

TEST_F(StalledMounts, AServerThatStopsReadingLeavesNothingBehind) {
  serve("deaf", {.answer = FuseAnswer::kStopReading});
  ASSERT_EQ(mountTmpfs(path("after")), "");
  armAll();
  milliseconds took{};
  const Outcome outcome = timedRun({"fs.disks"}, took);
  EXPECT_EQ(outcome.status, 0);
  const std::map<std::string, Sizes> sizes = sizesByMount(outcome.out);
  EXPECT_EQ(sizes.at(path("deaf")), kNone);
  EXPECT_EQ(sizes.at(path("after")), kMebibyte);
  EXPECT_LT(took, milliseconds(4500));
  // A request the server never read ends with the kill, server or not.
  EXPECT_TRUE(allGoneWithin(adoptedProcesses(serverPids()), milliseconds(2000)));
}

// Callers that leave the process odd signal settings.
TEST_F(StalledMounts, CallersThatIgnoreOrBlockSignals) {
  serve("dead", {.answer = FuseAnswer::kNever});
  armAll();
  const std::pair<const char*, e2e::Setup> callers[] = {
      {"ignores SIGCHLD",
       [] {
         signal(SIGCHLD, SIG_IGN);
         return std::string();
       }},
      {"blocks every signal",
       [] {
         sigset_t all;
         sigfillset(&all);
         sigprocmask(SIG_BLOCK, &all, nullptr);
         return std::string();
       }},
  };
  for (const auto& [caller, setup] : callers) {
    milliseconds took{};
    const Outcome outcome = timedRun({"fs.disks"}, took, setup);
    EXPECT_EQ(outcome.status, 0) << caller;
    EXPECT_EQ(sizesByMount(outcome.out).at(path("dead")), kNone) << caller;
    EXPECT_LT(took, milliseconds(4500)) << caller;
  }
  expectLeftBehindHarmless(2);
}

}  // namespace
}  // namespace fshelper::e2e
