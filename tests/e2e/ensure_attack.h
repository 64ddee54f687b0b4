// fs.ensureDirWritable run by root for a user inside a tree that the user
// controls, while that user (alice, uid 4242) or another (bob, uid 4343)
// plants links beforehand or swaps parts of the path during the run.
//
// The held runs stop in the account lookup, which reads /etc/passwd from a
// FIFO that the test feeds only after the user has swapped the path: the
// walk is over by then, and only the ownership change is left.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "scratch_namespace.h"

namespace fshelper::e2e {

inline constexpr uid_t kAlice = 4242;
inline constexpr uid_t kBob = 4343;
inline constexpr char kAttackAccounts[] =
    "root:x:0:0:root:/root:/bin/bash\n"
    "alice:x:4242:4242:Alice:/home/alice:/bin/sh\n";

uid_t ownerOf(const std::string& path, bool followLinks = true);
bool exists(const std::string& path);

// Layout: srv/alice belongs to alice; rootdir, with b/c inside, and empty
// belong to root.
class EnsureAttack : public ScratchNamespaceTest {
 protected:
  void SetUp() override;

  RunAs asRoot() const { return RunAs().accountsFrom(accounts_); }

  // Runs step as uid in a process of its own; false when it failed.
  static bool asUser(uid_t uid, const std::function<bool()>& step);
  static bool asAlice(const std::function<bool()>& step) { return asUser(kAlice, step); }

  // Makes a symbolic link at path with text, owned by owner.
  static bool plantLink(const std::string& text, const std::string& path, uid_t owner);

  // Runs fs.ensureDirWritable held in its account lookup: whileHeld runs
  // once the walk is over and the run waits for /etc/passwd, then the run
  // gets the accounts and goes on.
  Outcome heldRun(const std::vector<std::string>& arguments, const std::function<void()>& whileHeld);

  // Runs fs.ensureDirWritable for inbox as root for alice again and again
  // while swap, run as alice with a round number, changes what the path
  // holds as fast as it can, for one second; rootsDirectory must keep its
  // owner throughout.
  void race(const std::string& inbox, const std::string& rootsDirectory, const std::function<void(int)>& swap,
            const char* what);

  std::string accounts_;
  std::string home_;
};

}  // namespace fshelper::e2e
