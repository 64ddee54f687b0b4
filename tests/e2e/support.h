// What the end-to-end tests share: running the built fshelper binary and
// capturing what it does, setup steps for the child, scratch directories and
// a tmpfs in a private mount namespace.
//
// run() starts the binary with the given arguments (argument 0 included),
// feeds it no input, and collects standard output, standard error and how
// it ended. A setup step can run in the child before exec, for example to
// enter a private mount namespace and mount file systems there, or to drop
// to another user id.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "privileges.h"
#include "scratch_dir.h"

namespace fshelper::e2e {

using test::ScratchDir;
using test::writeFile;

// "what: " and the text of errno.
std::string errnoText(const std::string& what);

struct Outcome {
  std::string out;
  std::string err;
  // Exit status, or -1 when the process was killed by a signal.
  int status = -1;
  // The signal that ended the process, or 0.
  int signal = 0;
  // Set when the setup step failed in the child; the binary did not run.
  std::string setupError;
};

// A step run in the child between fork and exec. It returns an empty text on
// success or a description of what failed. Only async-signal-safe work is
// strictly allowed here, but the test process is single-threaded, so
// ordinary code (mount(2), file writes) is fine.
using Setup = std::function<std::string()>;

struct RunOptions {
  Setup setup;
  // Replaces the environment when set.
  std::vector<std::string>* environment = nullptr;
  // Working directory of the child, when not empty.
  std::string workingDirectory;
  // Another program to run in fshelper's place, never wrapped.
  const char* program = nullptr;
};

// The path of the binary under test: the one built with the tests, or the
// one the environment variable FSHELPER_E2E_BINARY names (made absolute), for
// example a build for another processor run through a wrapper (.ci/run):
//   FSHELPER_E2E_BINARY=build/release-aarch64/fshelper FSHELPER_E2E_WRAPPER=qemu-aarch64
//   build/test/tests/e2e_tests
const char* binaryPath();

// When the environment variable FSHELPER_E2E_WRAPPER holds a command, such as
// "valgrind --error-exitcode=99 -q", every run execs that command with the
// binary's path and the arguments after it. A run with an argument 0 other
// than the binary's path cannot be wrapped and runs the binary directly.
bool runsWrapped();

// Why runWithArgv cannot start the binary with an argument 0 of the test's
// choosing, or nothing. It cannot when a wrapper runs a binary named by
// FSHELPER_E2E_BINARY: such a run cannot be wrapped, and that binary may not
// run without its wrapper (one built for another processor). runWithArgv
// then runs nothing and gives this as its setupError; a test skips:
//   FSHELPER_SKIP_IF(argumentZeroFixed());
std::string argumentZeroFixed();

// Whether each run costs far more than with the release build: the binary
// is built with AddressSanitizer (as the tests are) or runs wrapped. Tests
// that make hundreds of runs take fewer then.
bool runsSlowly();

// Runs fshelper with argv, where argv[0] is the program name it sees.
Outcome runWithArgv(const std::vector<std::string>& argv, const RunOptions& options = {});

// Runs fshelper with argument 0 set to its path and the given arguments.
Outcome run(const std::vector<std::string>& arguments, const RunOptions& options = {});

// Setup steps.
// Enters a private mount namespace in which mounts made by later steps stay.
std::string enterPrivateMountNamespace();
// Mounts a tmpfs at target, creating the directory first when missing.
std::string mountTmpfs(const std::string& target, const std::string& source = "tmpfs",
                       const std::string& options = "size=1m", unsigned long flags = 0);
// Makes the directory dir, which must not exist yet.
std::string makeDir(const std::string& dir);

// Whether this process may make private mount namespaces (root, unshare);
// test::mountNamespacesMissing() says why not.
bool canUseMountNamespaces();

// A tmpfs on a scratch directory, in a private mount namespace that the test
// process enters; everything mounted beneath it goes when it does.
class ScratchMounts {
 public:
  explicit ScratchMounts(const std::string& source = "tmpfs", const std::string& options = "size=1m");
  ~ScratchMounts();
  ScratchMounts(const ScratchMounts&) = delete;
  ScratchMounts& operator=(const ScratchMounts&) = delete;

  // What kept the mounts from being made, or nothing.
  const std::string& problem() const { return problem_; }
  const std::string& base() const { return base_; }
  std::string operator/(const std::string& name) const { return base_ + "/" + name; }

 private:
  std::string problem_;
  std::string base_;
};

}  // namespace fshelper::e2e
