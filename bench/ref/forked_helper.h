/* The guard as fs.ensureDirWritable has it: a reference built with
 * -DFORKED_HELPER makes its file-system calls in one forked child with
 * memory of its own, within the same bound, and does nothing else
 * differently.
 *
 * The cycle is fshelper's (src/platform/linux/helper_process.h, the kind
 * with memory of its own): a word in memory mapped shared, a fork without
 * an exit signal, the child closing its descriptors, taking SIGKILL as its
 * parent-death signal and checking its parent, then writing its result and
 * clearing the word with a wake; the parent reading the clock for its
 * deadline (5 s) and waiting on the word, then reaping without blocking. A
 * child that cannot be made leaves the work to the parent; one that does
 * not finish in time is killed, and the run fails. Build with
 * -D_GNU_SOURCE. */
#ifndef BENCH_REF_FORKED_HELPER_H
#define BENCH_REF_FORKED_HELPER_H

#include <linux/futex.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

struct forked_helper {
  volatile unsigned running;
  volatile int result;
};

/* Runs work(arg) in a forked child; its result, or -1 if the caller must
 * run it itself, or -2 if it did not finish in time. */
static int forked_helper_run(int (*work)(void*), void* arg) {
  struct forked_helper* h = mmap(NULL, sizeof *h, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (h == MAP_FAILED) return -1;
  h->running = 1;
  pid_t parent = getpid();
  struct timespec at;
  clock_gettime(CLOCK_MONOTONIC, &at);
  at.tv_sec += 5;
  long pid = syscall(SYS_clone, 0L, 0L, 0L, 0L, 0L);
  if (pid < 0) return -1;
  if (pid == 0) {
    syscall(SYS_close_range, 0, ~0u, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(0);
    h->result = work(arg);
    h->running = 0;
    syscall(SYS_futex, &h->running, FUTEX_WAKE, 1, NULL, NULL, 0);
    _exit(0);
  }
  while (h->running) {
    if (syscall(SYS_futex, &h->running, FUTEX_WAIT_BITSET, 1, &at, NULL, FUTEX_BITSET_MATCH_ANY) != 0 &&
        h->running) {
      struct timespec now;
      clock_gettime(CLOCK_MONOTONIC, &now);
      if (now.tv_sec > at.tv_sec || (now.tv_sec == at.tv_sec && now.tv_nsec >= at.tv_nsec)) {
        kill((pid_t)pid, SIGKILL);
        return -2;
      }
    }
  }
  int status;
  waitpid((pid_t)pid, &status, WNOHANG | __WALL);
  return h->result;
}

#endif
