/*
 * Runs fs.ensureDirWritable against a made-up account file without touching the machine's own.
 * SetUp mounts a small tmpfs holding an empty work directory and the fixture; ensure hands
 * prepareRun to the child, which first arranges /etc in a private mount namespace and then takes
 * on the wanted user. That order matters, because mounting needs the rights that the change of
 * user gives up. A problem on the way comes back as text, which expectSuccess and expectFailure
 * check first.
 */
#include "scratch_namespace.h"

#include <grp.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace fshelper::e2e {

namespace {

// Runs in the child: the account file the run should see, then the user.
std::string prepareRun(const RunAs& as, const std::string& fixture) {
  // Has to come before any mount, or the binds below would cover /etc for processes outside this
  // run.
  if (std::string problem = enterPrivateMountNamespace(); !problem.empty()) return problem;
  if (!as.etcDirectory.empty()) {
    // Goes before the passwd and group binds, which would otherwise be hidden beneath it.
    if (mount(as.etcDirectory.c_str(), "/etc", nullptr, MS_BIND, nullptr) != 0) return errnoText("bind /etc");
    // The machine's own drop-ins and services, which the run would read
    // where the fixture's nsswitch.conf names systemd.
    for (const char* userdb : {"/run/userdb", "/run/host/userdb", "/usr/local/lib/userdb", "/usr/lib/userdb",
                               "/run/systemd/userdb"}) {
      if (access(userdb, F_OK) != 0) continue;
      if (std::string problem = mountTmpfs(userdb); !problem.empty()) return problem;
    }
  }
  switch (as.accountFile) {
    case AccountFile::kFixture:
      if (mount(as.accountFilePath.empty() ? fixture.c_str() : as.accountFilePath.c_str(), "/etc/passwd",
                nullptr, MS_BIND, nullptr) != 0)
        return errnoText("bind passwd");
      break;
    case AccountFile::kMissing:
      if (std::string problem = mountTmpfs("/etc"); !problem.empty()) return problem;
      break;
    case AccountFile::kDirectory:
      if (std::string problem = mountTmpfs("/etc"); !problem.empty()) return problem;
      if (mkdir("/etc/passwd", 0755) != 0) return errnoText("mkdir /etc/passwd");
      break;
  }
  // Needs an existing /etc/group to bind over, so it does not combine with the cases above that
  // put an empty tmpfs on /etc.
  if (!as.groupFilePath.empty() &&
      mount(as.groupFilePath.c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0) {
    return errnoText("bind group");
  }
  if (as.umask) umask(*as.umask);
  if (as.uid) {
    // Groups and group id go first, since a process that has given up root may no longer change
    // them. Setting real, effective and saved ids alike leaves no way back.
    if (setgroups(0, nullptr) != 0 || setresgid(*as.uid, *as.uid, *as.uid) != 0 ||
        setresuid(*as.uid, *as.uid, *as.uid) != 0) {
      return errnoText("drop to uid " + std::to_string(*as.uid));
    }
    // access checks with the real uid, by now the new one, so a binary out of this user's reach is
    // reported as a setup problem.
    if (access(binaryPath(), X_OK) != 0) return errnoText("the binary for uid " + std::to_string(*as.uid));
  }
  // An id of -1 leaves the effective and saved ids as they are, so real and effective user can
  // differ.
  if (as.realUid && setresuid(*as.realUid, static_cast<uid_t>(-1), static_cast<uid_t>(-1)) != 0) {
    return errnoText("set the real uid to " + std::to_string(*as.realUid));
  }
  if (as.finally) return as.finally();
  return {};
}

}  // namespace

void ScratchNamespaceTest::SetUp() {
  if (!canUseMountNamespaces()) GTEST_SKIP() << test::mountNamespacesMissing();
  // fs.ensureDirWritable counts the owners of the directories on the way;
  // in a user namespace that maps only the caller (unshare -Urm), / belongs
  // to the unmapped overflow id, which it counts as another user.
  struct stat top {};
  if (stat("/", &top) == 0 && top.st_uid != 0 && geteuid() == 0) {
    GTEST_SKIP()
        << "needs root's own /: here / belongs to uid " << top.st_uid
        << ", an id this user namespace does not map, whom fs.ensureDirWritable counts as another user "
           "who could have arranged every path; run the tests as root";
  }
  mounts_.emplace("tmpfs", "size=4m,mode=0755");
  ASSERT_EQ(mounts_->problem(), "");
  work_ = *mounts_ / "w";
  fixture_ = *mounts_ / "passwd";
  ASSERT_EQ(mkdir(work_.c_str(), 0755), 0);
  // The temporary stream closes at the end of the statement, so the fixture is fully written
  // before any run binds it.
  std::ofstream(fixture_) << kFixturePasswd;
}

Outcome ScratchNamespaceTest::ensure(const std::vector<std::string>& arguments, RunAs as) const {
  std::vector<std::string> all{"fs.ensureDirWritable"};
  all.insert(all.end(), arguments.begin(), arguments.end());
  RunOptions options;
  options.environment = &as.environment;
  options.workingDirectory = as.workingDirectory;
  const std::string fixture = fixture_;
  // Capturing as by reference, like the environment pointer above, holds because the parameter
  // lives until run returns.
  options.setup = [&as, fixture] { return prepareRun(as, fixture); };
  return run(all, options);
}

std::string failureLine(const std::string& text) { return "panic: " + text + "\n\n"; }

void expectSuccess(const Outcome& outcome) {
  EXPECT_EQ(outcome.setupError, "");
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "");
}

void expectFailure(const Outcome& outcome, const std::string& text) {
  EXPECT_EQ(outcome.setupError, "");
  EXPECT_EQ(outcome.status, 2);
  EXPECT_EQ(outcome.out, "");
  const std::string expected = failureLine(text);
  // Only the beginning is compared, since more output may follow the failure line.
  EXPECT_EQ(outcome.err.substr(0, expected.size()), expected);
}

struct stat statusOf(const std::string& path, bool followLinks) {
  struct stat status {};
  const int rc = followLinks ? stat(path.c_str(), &status) : lstat(path.c_str(), &status);
  // A failed call marks the test as failed but does not stop it; the caller then gets a zeroed
  // status.
  EXPECT_EQ(rc, 0) << path << ": " << std::strerror(errno);
  return status;
}

}  // namespace fshelper::e2e
