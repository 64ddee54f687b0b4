/* peakmem CMD [ARGS...]: runs CMD with its output sent to /dev/null and
 * prints "VMHWM_KIB MINOR_FAULTS STATUS" for it.
 *
 * VmHWM is read from /proc/PID/status while the child is stopped at its exit
 * (PTRACE_EVENT_EXIT), before the kernel drops its memory: a zombie no longer
 * has the line, and the maxrss of wait4 would also count the pages of the
 * forked copy of this wrapper, and is summed less exactly by the kernel. */
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

static long vm_hwm_kib(pid_t pid) {
  char path[64], text[4096];
  snprintf(path, sizeof path, "/proc/%d/status", (int)pid);
  int fd = open(path, O_RDONLY);
  if (fd < 0) return -1;
  ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return -1;
  text[n] = 0;
  const char* line = strstr(text, "VmHWM:");
  return line ? strtol(line + 6, 0, 10) : -1;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: peakmem CMD [ARGS...]\n");
    return 64;
  }
  pid_t pid = fork();
  if (pid < 0) return 70;
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    ptrace(PTRACE_TRACEME, 0, 0, 0);
    raise(SIGSTOP);
    execvp(argv[1], argv + 1);
    _exit(127);
  }
  int status;
  waitpid(pid, &status, 0); /* the SIGSTOP above */
  ptrace(PTRACE_SETOPTIONS, pid, 0, PTRACE_O_TRACEEXIT | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL);
  ptrace(PTRACE_CONT, pid, 0, 0);
  long hwm = -1;
  struct rusage usage;
  for (;;) {
    if (wait4(pid, &status, 0, &usage) < 0) return 70;
    if (WIFEXITED(status) || WIFSIGNALED(status)) break;
    int signal = 0;
    if (WIFSTOPPED(status)) {
      if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8)))
        hwm = vm_hwm_kib(pid);
      else if (status >> 8 != (SIGTRAP | (PTRACE_EVENT_EXEC << 8)))
        signal = WSTOPSIG(status);
    }
    ptrace(PTRACE_CONT, pid, 0, signal);
  }
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  printf("%ld %ld %d\n", hwm, usage.ru_minflt, code);
  return 0;
}
