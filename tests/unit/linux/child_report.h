// Work that a test runs in a forked child of its own (in a private mount
// namespace, say), reporting what went wrong as text through a pipe: what
// it wrote, and how it ended.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace fshelper::test {

// The status of a child that could not do its work here and says why in
// its report, as a skipped test.
inline constexpr int kChildSkipped = 77;

struct ChildReport {
  std::string text;
  // The child's exit status, or -1 when it did not exit.
  int status = -1;
};

// Runs work(fd) in a forked child, which exits with what work returns; fd
// is the pipe's end for the report.
inline ChildReport runInChild(const std::function<int(int)>& work) {
  ChildReport report;
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return report;
  const pid_t child = fork();
  if (child == 0) {
    close(pipeFds[0]);
    _exit(work(pipeFds[1]));
  }
  close(pipeFds[1]);
  char buffer[4096];
  for (ssize_t count; child > 0 && (count = read(pipeFds[0], buffer, sizeof buffer)) > 0;)
    report.text.append(buffer, static_cast<std::size_t>(count));
  close(pipeFds[0]);
  int status = 0;
  if (child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status))
    report.status = WEXITSTATUS(status);
  return report;
}

}  // namespace fshelper::test
