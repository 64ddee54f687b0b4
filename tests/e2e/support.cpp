#include "support.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>

namespace fshelper::e2e {

std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

namespace {

// Reads both pipes until both are closed, so neither side can block.
void drain(int outFd, int errFd, int setupFd, Outcome& outcome) {
  pollfd fds[3] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}, {setupFd, POLLIN, 0}};
  std::string* sinks[3] = {&outcome.out, &outcome.err, &outcome.setupError};
  int open = 3;
  char buffer[65536];
  while (open > 0) {
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 3; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
}

// The words of FSHELPER_E2E_WRAPPER, the first resolved through PATH here,
// since a run may replace the environment.
const std::vector<std::string>& wrapperWords() {
  static const std::vector<std::string> words = [] {
    std::vector<std::string> parsed;
    const char* text = std::getenv("FSHELPER_E2E_WRAPPER");
    std::istringstream stream(text != nullptr ? text : "");
    for (std::string word; stream >> word;) parsed.push_back(word);
    if (parsed.empty() || parsed[0].find('/') != std::string::npos) return parsed;
    std::istringstream path(std::getenv("PATH") != nullptr ? std::getenv("PATH") : "");
    for (std::string dir; std::getline(path, dir, ':');) {
      if (access((dir + "/" + parsed[0]).c_str(), X_OK) == 0) {
        parsed[0] = dir + "/" + parsed[0];
        break;
      }
    }
    return parsed;
  }();
  return words;
}

// FSHELPER_E2E_BINARY made absolute once, since a run may change its
// working directory before the binary starts; empty when unset.
const std::string& chosenBinary() {
  static const std::string path = [] {
    const char* text = std::getenv("FSHELPER_E2E_BINARY");
    return text != nullptr && *text != '\0' ? std::filesystem::absolute(text).string() : std::string();
  }();
  return path;
}

// Whether a user who has only the rights of others may run the file: the
// file executable, every folder on the way to it searchable.
bool othersMayRun(const std::string& file) {
  struct stat status {};
  if (stat(file.c_str(), &status) != 0 || (status.st_mode & S_IXOTH) == 0) return false;
  for (std::string folder = file; folder.rfind('/') != std::string::npos && folder != "/";) {
    folder.resize(std::max<std::size_t>(folder.rfind('/'), 1));
    if (stat(folder.c_str(), &status) != 0 || (status.st_mode & S_IXOTH) == 0) return false;
  }
  return true;
}

// Tests run the binary as other users too, who cannot reach it where the
// build sits below a folder that only its owner may search (a home of mode
// 0700). Root's tests then run a copy in a folder of its own under /tmp,
// which the process that made it removes as it ends.
std::string reachableBinary() {
  const std::string built = FSHELPER_BINARY;
  if (geteuid() != 0 || othersMayRun(built)) return built;
  static std::string folder = "/tmp/fshelper-e2e-XXXXXX";
  static const pid_t maker = getpid();
  if (mkdtemp(folder.data()) == nullptr || chmod(folder.c_str(), 0755) != 0) return built;
  std::atexit([] {
    std::error_code ignored;
    if (getpid() == maker) std::filesystem::remove_all(folder, ignored);
  });
  const std::string copy = folder + "/fshelper";
  std::error_code error;
  if (!std::filesystem::copy_file(built, copy, error) || chmod(copy.c_str(), 0755) != 0) return built;
  return copy;
}

}  // namespace

const char* binaryPath() {
  if (!chosenBinary().empty()) return chosenBinary().c_str();
  static const std::string path = reachableBinary();
  return path.c_str();
}

bool runsWrapped() { return !wrapperWords().empty(); }

std::string argumentZeroFixed() {
  if (!runsWrapped() || chosenBinary().empty()) return {};
  return "a run with its own argument 0 cannot be wrapped, and the binary named by FSHELPER_E2E_BINARY may "
         "need its wrapper";
}

bool runsSlowly() {
#ifdef __SANITIZE_ADDRESS__
  return true;
#else
  return runsWrapped();
#endif
}

Outcome runWithArgv(const std::vector<std::string>& argv, const RunOptions& options) {
  const bool wrapped =
      options.program == nullptr && runsWrapped() && !argv.empty() && argv[0] == binaryPath();
  if (!wrapped && options.program == nullptr && !argumentZeroFixed().empty()) {
    Outcome refused;
    refused.setupError = argumentZeroFixed();
    return refused;
  }
  int outPipe[2], errPipe[2], setupPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0 || pipe2(setupPipe, O_CLOEXEC) != 0) {
    Outcome failed;
    failed.setupError = errnoText("pipe");
    return failed;
  }
  std::vector<char*> args;
  if (wrapped) {
    for (const auto& word : wrapperWords()) args.push_back(const_cast<char*>(word.c_str()));
  }
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const char* program = wrapped ? wrapperWords()[0].c_str() : binaryPath();
  if (options.program != nullptr) program = options.program;
  std::vector<char*> env;
  if (options.environment) {
    for (const auto& entry : *options.environment) env.push_back(const_cast<char*>(entry.c_str()));
    env.push_back(nullptr);
  }

  const pid_t pid = fork();
  if (pid == 0) {
    const auto failSetup = [&](const std::string& message) {
      (void)!write(setupPipe[1], message.data(), message.size());
      _exit(127);
    };
    const int devNull = open("/dev/null", O_RDONLY);
    if (devNull < 0 || dup2(devNull, 0) < 0 || dup2(outPipe[1], 1) < 0 || dup2(errPipe[1], 2) < 0) {
      failSetup(errnoText("redirect"));
    }
    if (options.setup) {
      if (std::string problem = options.setup(); !problem.empty()) failSetup(problem);
    }
    if (!options.workingDirectory.empty() && chdir(options.workingDirectory.c_str()) != 0) {
      failSetup(errnoText("chdir " + options.workingDirectory));
    }
    execve(program, args.data(), options.environment ? env.data() : environ);
    failSetup(errnoText("execve"));
  }
  close(outPipe[1]);
  close(errPipe[1]);
  close(setupPipe[1]);
  Outcome outcome;
  drain(outPipe[0], errPipe[0], setupPipe[0], outcome);
  int waitStatus = 0;
  while (waitpid(pid, &waitStatus, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(waitStatus)) {
    outcome.status = WEXITSTATUS(waitStatus);
  } else if (WIFSIGNALED(waitStatus)) {
    outcome.signal = WTERMSIG(waitStatus);
  }
  return outcome;
}

Outcome run(const std::vector<std::string>& arguments, const RunOptions& options) {
  std::vector<std::string> argv{binaryPath()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return runWithArgv(argv, options);
}

std::string enterPrivateMountNamespace() {
  if (unshare(CLONE_NEWNS) != 0) return errnoText("unshare");
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return errnoText("make / private");
  return {};
}

std::string mountTmpfs(const std::string& target, const std::string& source, const std::string& options,
                       unsigned long flags) {
  if (mkdir(target.c_str(), 0755) != 0 && errno != EEXIST) return errnoText("mkdir " + target);
  if (mount(source.c_str(), target.c_str(), "tmpfs", flags, options.c_str()) != 0) {
    return errnoText("mount tmpfs on " + target);
  }
  return {};
}

std::string makeDir(const std::string& dir) {
  return mkdir(dir.c_str(), 0755) == 0 ? "" : errnoText("mkdir " + dir);
}

bool canUseMountNamespaces() { return test::mountNamespacesMissing().empty(); }

ScratchMounts::ScratchMounts(const std::string& source, const std::string& options) {
  if (!canUseMountNamespaces()) {
    problem_ = test::mountNamespacesMissing();
    return;
  }
  problem_ = enterPrivateMountNamespace();
  // Below /run, root's and writable by root alone on every machine, rather
  // than below /tmp, whose mode varies: fs.ensureDirWritable judges every
  // directory on the way, and a /tmp that a group may write would have it
  // read the account files for that group's users, in runs whose account
  // file a test serves once, from a FIFO, or hides. In a user namespace of
  // a plain user (unshare -Urm), /run is not ours: below /tmp there.
  std::string pattern = "/run/fshelper-mounts-XXXXXX";
  if (problem_.empty() && mkdtemp(pattern.data()) == nullptr) {
    pattern = "/tmp/fshelper-mounts-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) problem_ = errnoText("mkdtemp");
  }
  if (!problem_.empty()) return;
  base_ = pattern;
  problem_ = mountTmpfs(base_, source, options);
}

ScratchMounts::~ScratchMounts() {
  if (base_.empty()) return;
  umount2(base_.c_str(), MNT_DETACH);
  rmdir(base_.c_str());
}

}  // namespace fshelper::e2e
