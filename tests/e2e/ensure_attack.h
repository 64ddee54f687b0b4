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

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "scratch_namespace.h"

namespace fshelper::e2e {

inline constexpr uid_t kAlice = 4242;
inline constexpr uid_t kBob = 4343;
// A group of both, beside each one's private group.
inline constexpr gid_t kTeam = 5000;
inline constexpr char kAttackAccounts[] =
    "root:x:0:0:root:/root:/bin/bash\n"
    "alice:x:4242:4242:Alice:/home/alice:/bin/sh\n"
    "bob:x:4343:4343:Bob:/home/bob:/bin/sh\n";
inline constexpr char kAttackGroups[] =
    "root:x:0:\n"
    "wheel:x:10:root\n"
    "alice:x:4242:\n"
    "bob:x:4343:\n"
    "team:x:5000:alice,bob\n";

// An entry of an access ACL: a user or a group, given read, write and
// search.
struct AclEntry {
  enum class Kind { kUser, kGroup } kind;
  std::uint32_t id;
};

// Sets an access ACL on path that gives its owner, group and others their
// mode bits, and each of extra read, write and search; false when the file
// system refuses it.
bool setAccessAcl(const std::string& path, const std::vector<AclEntry>& extra);

// Makes this process uid's, with uid's groups; false when it failed.
bool dropTo(uid_t uid);

uid_t ownerOf(const std::string& path, bool followLinks = true);
bool exists(const std::string& path);

// Every directory below top that is not alice's, held open with its owner
// and entries as they were: what a run for alice may not change, wherever
// she moves it meanwhile.
class UntouchedDirectories {
 public:
  explicit UntouchedDirectories(const std::string& top);
  ~UntouchedDirectories();
  UntouchedDirectories(const UntouchedDirectories&) = delete;
  UntouchedDirectories& operator=(const UntouchedDirectories&) = delete;

  // Each change since, undone (its owner given back, a new entry removed),
  // so that a race can go on counting; empty when nothing changed.
  std::vector<std::string> changesUndone();

 private:
  struct Held {
    std::string path;
    int fd;
    uid_t owner;
    std::vector<std::string> entries;
  };
  void holdBelow(const std::string& directory);

  std::vector<Held> held_;
};

// A process of uid's that runs prepare, then step with a round number again
// and again for the time given, then waits to be killed, which it is when
// this ends.
//
//   UserProcess alice(kAlice, prepare, step, kLongestRace);
class UserProcess {
 public:
  UserProcess(uid_t uid, const std::function<bool()>& prepare, const std::function<void(int)>& step,
              std::chrono::milliseconds stepping);
  ~UserProcess();
  UserProcess(const UserProcess&) = delete;
  UserProcess& operator=(const UserProcess&) = delete;

  // Whether prepare succeeded.
  bool ready() const { return ready_; }
  pid_t pid() const { return pid_; }
  // Whether it still takes steps.
  bool stepping();
  // Kills it and waits for its end.
  void stop();

 private:
  pid_t pid_ = -1;
  int fromChild_ = -1;
  bool ready_ = false;
  bool stepping_ = false;
};

// How long a mover may take steps: the bound of a race on a machine so
// loaded that its runs are few.
inline constexpr std::chrono::milliseconds kLongestRace{10000};

// A run of fs.ensureDirWritable for alice that the rule refuses once alice
// has arranged the tree, and the text of its refusal.
struct Attempt {
  std::string dirPath;
  std::string refusal;
  std::string workingDirectory;
};

// Layout: srv/alice belongs to alice; rootdir, with b/c inside, and empty
// belong to root. Runs see the accounts above as /etc/passwd and
// /etc/group, in an /etc of the test's (etc_).
class EnsureAttack : public ScratchNamespaceTest {
 protected:
  void SetUp() override;

  RunAs asRoot() const { return RunAs().etcFrom(etc_).accountsFrom(accounts_).groupsFrom(groups_); }

  // Runs step as uid in a process of its own; false when it failed.
  static bool asUser(uid_t uid, const std::function<bool()>& step);
  static bool asAlice(const std::function<bool()>& step) { return asUser(kAlice, step); }

  // Makes a symbolic link at path with text, owned by owner.
  static bool plantLink(const std::string& text, const std::string& path, uid_t owner);

  // Makes the directory at relative (to the work area, unless absolute)
  // with owner, mode, and group (the owner's own unless given).
  void makeDirectory(const std::string& relative, uid_t owner, mode_t mode, gid_t group = 0);
  std::string at(const std::string& relative) const {
    return relative.starts_with('/') ? relative : path(relative);
  }

  // Exchanges two entries in one step, as renameat2 does.
  static bool exchange(const std::string& one, const std::string& other);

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

  // Runs the attempts in turn, as root for alice, while mover takes its
  // steps (for 1 s and 20 runs at least, 1,000 runs at most), then stops
  // it: each run ends in success or its refusal, and leaves untouched as
  // it was.
  void raceAgainst(UserProcess& mover, const std::vector<Attempt>& attempts, UntouchedDirectories& untouched,
                   const std::string& what);

  std::string accounts_;
  std::string groups_;
  // The /etc of the runs: nsswitch.conf reading the files alone, an empty
  // gshadow, an empty userdb/, and the files above bound over its passwd
  // and group.
  std::string etc_;
  std::string home_;
};

}  // namespace fshelper::e2e
