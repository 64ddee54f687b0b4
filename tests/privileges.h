// What a test needs beyond a plain user, and why it cannot have it here.
//
// Each function gives an empty text when the test process has what it
// needs, or the reason it has not, followed by how to run the test; the
// tests skip with that text. Three needs, because a user namespace
// (`unshare -Urm`) grants the first to a plain user but not the others:
//   - private mount namespaces, with tmpfs and bind mounts in them;
//   - acting as other users: changing a file's owner to them, switching to
//     their user ids. That takes root with every user id mapped, which the
//     machine's own user namespace has and `unshare -Urm` (one id) has not;
//   - a FUSE device it may open, which is root's alone where /dev/fuse has
//     mode 0600, and which no namespace of a plain user's may open then.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>

namespace fshelper::test {

// How many user ids /proc/self/uid_map maps into this namespace.
inline std::uint64_t mappedUserIds() {
  std::ifstream map("/proc/self/uid_map");
  std::uint64_t inside = 0;
  std::uint64_t outside = 0;
  std::uint64_t count = 0;
  std::uint64_t total = 0;
  while (map >> inside >> outside >> count) total += count;
  return total;
}

// Inside `unshare -Urm` the test runs as uid 0, which says little without
// the user it is outside.
inline std::string runningAs() {
  const std::uint64_t uid = geteuid();
  std::string text = "running as uid " + std::to_string(uid);
  std::ifstream map("/proc/self/uid_map");
  std::uint64_t inside = 0;
  std::uint64_t outside = 0;
  std::uint64_t count = 0;
  while (map >> inside >> outside >> count) {
    const bool mine = uid >= inside && uid - inside < count;
    if (mine && (inside != outside || count < 0xffffffff)) {
      text += " of a user namespace, uid " + std::to_string(outside + (uid - inside)) + " outside it";
    }
  }
  return text;
}

inline std::string mountNamespacesMissing() {
  static const std::string problem = [] {
    int fds[2];
    if (pipe(fds) != 0) return std::string("pipe: ") + std::strerror(errno);
    const pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      const int error = unshare(CLONE_NEWNS) == 0 ? 0 : errno;
      (void)!write(fds[1], &error, sizeof error);
      _exit(0);
    }
    close(fds[1]);
    int error = -1;
    if (read(fds[0], &error, sizeof error) != sizeof error) error = -1;
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    if (error == 0) return std::string();
    const std::string cause = error > 0 ? std::strerror(error) : "no answer";
    if (geteuid() != 0) {
      return "needs root for private mount namespaces (unshare: " + cause + ", " + runningAs() +
             "); run the tests as root, or as this user inside `unshare -Urm`";
    }
    return "this machine refuses private mount namespaces even to root (unshare: " + cause +
           "); run the tests where root may unshare(CLONE_NEWNS), such as a VM or a privileged container";
  }();
  return problem;
}

inline std::string otherUsersMissing() {
  if (geteuid() != 0) {
    return "needs root to act as other users (change owners, switch user ids), " + runningAs() +
           "; run the tests as root";
  }
  if (mappedUserIds() < 2) {
    return "needs root with every user id to act as other users, but this user namespace maps only one "
           "(as `unshare -Urm` does), " +
           runningAs() + "; run the tests as root";
  }
  return {};
}

inline std::string fuseDeviceMissing() {
  static const std::string problem = [] {
    const int device = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (device >= 0) {
      close(device);
      return std::string();
    }
    const int error = errno;
    const std::string cause = std::string("open /dev/fuse: ") + std::strerror(error);
    if (error == EACCES || error == EPERM) {
      return "needs root to open the FUSE device (" + cause + ", " + runningAs() + "); run the tests as root";
    }
    if (error == ENOENT || error == ENXIO || error == ENODEV) {
      return "needs a FUSE device, and this machine has none (" + cause +
             "); load the module (modprobe fuse), or run the tests where /dev/fuse exists";
    }
    return "needs a FUSE device it may open (" + cause + ", " + runningAs() + "); run the tests as root";
  }();
  return problem;
}

}  // namespace fshelper::test

// Skips the running test with the reason when `problem` (one of the texts
// above) is not empty.
#define FSHELPER_SKIP_IF(problem)                                                        \
  if (const std::string fshelper_skip_reason = (problem); !fshelper_skip_reason.empty()) \
  GTEST_SKIP() << fshelper_skip_reason
