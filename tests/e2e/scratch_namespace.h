// Runs of fs.ensureDirWritable against a scratch file system and a fixture
// account file, without touching the machine's own.
//
// The test process enters a private mount namespace and mounts a fresh
// tmpfs for each test (ScratchMounts), so the test can look at what a run left behind; each
// run's setup then enters a namespace of its own, binds the fixture over
// /etc/passwd (or hides the file) and drops to the requested user.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support.h"

namespace fshelper::e2e {

// Accounts of the fixture; uid 4242 ("ghost") has no line.
inline constexpr char kFixturePasswd[] =
    "root:x:0:0:root:/root:/bin/bash\n"
    "bob:x:1001:1001:Bob:/home/bob:/bin/sh\n"
    "neg:x:-2:100::/home/neg:/bin/sh\n"
    "wide:x:4294967296:100::/home/wide:/bin/sh\n"
    "keep:x:-1:100::/home/keep:/bin/sh\n";
inline constexpr uid_t kGhostUid = 4242;

enum class AccountFile { kFixture, kMissing, kDirectory };

// How a run is made: RunAs().user(kGhostUid).env({"USER=ghost"}).
struct RunAs {
  AccountFile accountFile = AccountFile::kFixture;
  // Another file to bind over /etc/passwd in place of the fixture.
  std::string accountFilePath;
  // A file to bind over /etc/group; the machine's own when empty.
  std::string groupFilePath;
  // A directory to bind over /etc before the files above, with the other
  // sources of who is in a group (nsswitch.conf, gshadow, userdb/); the
  // machine's own userdb drop-ins and services are then hidden too.
  std::string etcDirectory;
  std::optional<mode_t> umask;
  // Real, effective and saved user and group id, with no supplementary groups.
  std::optional<uid_t> uid;
  // The real user id alone, the others left root's: a set-user-id run.
  std::optional<uid_t> realUid;
  std::vector<std::string> environment = {"USER=root", "HOME=/root"};
  std::string workingDirectory;
  // A step of the test's own, run last in the child.
  Setup finally;

  RunAs&& accounts(AccountFile file) && {
    accountFile = file;
    return std::move(*this);
  }
  RunAs&& accountsFrom(std::string file) && {
    accountFilePath = std::move(file);
    return std::move(*this);
  }
  RunAs&& groupsFrom(std::string file) && {
    groupFilePath = std::move(file);
    return std::move(*this);
  }
  RunAs&& etcFrom(std::string directory) && {
    etcDirectory = std::move(directory);
    return std::move(*this);
  }
  RunAs&& mask(mode_t bits) && {
    umask = bits;
    return std::move(*this);
  }
  RunAs&& user(uid_t id) && {
    uid = id;
    return std::move(*this);
  }
  RunAs&& realUser(uid_t id) && {
    realUid = id;
    return std::move(*this);
  }
  RunAs&& env(std::vector<std::string> entries) && {
    environment = std::move(entries);
    return std::move(*this);
  }
  RunAs&& in(std::string directory) && {
    workingDirectory = std::move(directory);
    return std::move(*this);
  }
  RunAs&& then(Setup step) && {
    finally = std::move(step);
    return std::move(*this);
  }
};

class ScratchNamespaceTest : public ::testing::Test {
 protected:
  void SetUp() override;

  // Runs fs.ensureDirWritable with the arguments after the command name.
  Outcome ensure(const std::vector<std::string>& arguments, RunAs as = {}) const;

  // A path in the scratch work area, which is a directory owned by root
  // with mode 0755.
  std::string path(const std::string& relative) const { return work_ + "/" + relative; }

 private:
  std::optional<ScratchMounts> mounts_;
  std::string work_;
  std::string fixture_;
};

// The failure line and the empty line after it.
std::string failureLine(const std::string& text);

void expectSuccess(const Outcome& outcome);
void expectFailure(const Outcome& outcome, const std::string& text);

// lstat or stat of path; fails the test when the path is missing.
struct stat statusOf(const std::string& path, bool followLinks = true);

}  // namespace fshelper::e2e
