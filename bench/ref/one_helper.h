/* The guard alone: a reference built with -DONE_HELPER makes its file-system
 * calls in one helper process that shares its memory, the way fshelper
 * guards against file systems that stop answering, and does nothing else
 * differently. Set beside the plain reference, it shows what the guard
 * itself costs on the machine, apart from everything else fshelper does.
 *
 * The cycle is fshelper's: the stack in a 1 MiB zero-filled static array
 * (no mapping to make) with a guard page at its foot, clone with CLONE_VM
 * and no exit signal, the helper closing its copy of the descriptors and
 * taking SIGKILL as its parent-death signal, the parent waiting on the
 * cleared thread id with a deadline and reaping with __WCLONE. A helper
 * that cannot be made, or does not finish in time, leaves the work to the
 * parent. Build with -D_GNU_SOURCE, for clone. */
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

#define ONE_HELPER_CHUNK (1 << 20)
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
  static char chunk[ONE_HELPER_CHUNK] __attribute__((aligned(4096)));
  char* top = chunk + ONE_HELPER_CHUNK - 64;
  if (mprotect(chunk + ONE_HELPER_CHUNK - ONE_HELPER_STACK - 4096, 4096, PROT_NONE) != 0) return -1;
  struct one_helper* h = (struct one_helper*)top;
  h->work = work;
  h->arg = arg;
  h->parent = getpid();
  pid_t pid = clone(one_helper_main, top, CLONE_VM | CLONE_PARENT_SETTID | CLONE_CHILD_CLEARTID, h,
                    (pid_t*)&h->tid, NULL, (pid_t*)&h->tid);
  if (pid <= 0) return -1;
  struct timespec at;
  clock_gettime(CLOCK_MONOTONIC, &at);
  at.tv_sec += 2;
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
