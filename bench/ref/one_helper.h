/* The guard alone: a reference built with -DONE_HELPER makes its file-system
 * calls in one helper process that shares its memory, the way fshelper
 * guards against file systems that stop answering, and does nothing else
 * differently. Set beside the plain reference, it shows what the guard
 * itself costs on the machine, apart from everything else fshelper does.
 *
 * The cycle is fshelper's (src/platform/linux/helper_process.h): a stack
 * mapped for the helper with a guard page of the system's size at its foot,
 * clone with CLONE_VM and no exit signal, the helper closing its copy of the
 * descriptors, taking SIGKILL as its parent-death signal and checking its
 * parent, the parent reading the clock for its deadline and waiting on the
 * cleared thread id, then reaping with __WCLONE. A helper that cannot be
 * made, or does not finish in time, leaves the work to the parent. Build
 * with -D_GNU_SOURCE, for clone. */
#ifndef BENCH_REF_ONE_HELPER_H
#define BENCH_REF_ONE_HELPER_H

#include <linux/futex.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define ONE_HELPER_STACK (128 * 1024)

struct one_helper {
  int (*work)(void*);
  void* arg;
  pid_t parent;
  volatile pid_t tid;
  volatile int done;
};

static int one_helper_main(void* p) {
  struct one_helper* h = p;
  syscall(SYS_close_range, 0, ~0u, 0);
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != h->parent) return 0;
  h->work(h->arg);
  h->done = 1;
  return 0;
}

/* Runs work(arg) in a helper; 0 once it has run there, -1 if the caller
 * must run it itself. */
static int one_helper_run(int (*work)(void*), void* arg) {
  long page = sysconf(_SC_PAGESIZE);
  size_t bytes = (size_t)page + ONE_HELPER_STACK;
  char* memory =
      mmap(NULL, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (memory == MAP_FAILED) return -1;
  if (mprotect(memory, (size_t)page, PROT_NONE) != 0) return -1;
  char* top = memory + bytes - 64;
  struct one_helper* h = (struct one_helper*)top;
  h->work = work;
  h->arg = arg;
  h->parent = getpid();
  struct timespec at;
  clock_gettime(CLOCK_MONOTONIC, &at);
  at.tv_sec += 2;
  pid_t pid = clone(one_helper_main, top, CLONE_VM | CLONE_PARENT_SETTID | CLONE_CHILD_CLEARTID, h,
                    (pid_t*)&h->tid, NULL, (pid_t*)&h->tid);
  if (pid <= 0) return -1;
  for (pid_t tid; (tid = h->tid) != 0;) {
    /* The return value only, never errno: the helper shares it. */
    if (syscall(SYS_futex, &h->tid, FUTEX_WAIT_BITSET, tid, &at, NULL, FUTEX_BITSET_MATCH_ANY) != 0 &&
        h->tid != 0) {
      struct timespec now;
      clock_gettime(CLOCK_MONOTONIC, &now);
      if (now.tv_sec > at.tv_sec || (now.tv_sec == at.tv_sec && now.tv_nsec >= at.tv_nsec)) {
        kill(pid, SIGKILL);
        return -1;
      }
    }
  }
  int status;
  waitpid(pid, &status, __WCLONE);
  return h->done ? 0 : -1;
}

#endif
