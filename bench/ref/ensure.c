/* Reference for fs.ensureDirWritable: creates argv[1] with its missing
 * parents (0755), finds the uid of the login argv[2] in /etc/passwd and makes
 * it the directory's owner. Built with -DONE_HELPER, all of that is done in
 * one helper (one_helper.h). */
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int mkdir_parents(char* path) {
  struct stat st;
  if (stat(path, &st) == 0) return S_ISDIR(st.st_mode) ? 0 : -1;
  char* slash = strrchr(path, '/');
  if (slash && slash != path) {
    *slash = 0;
    int r = mkdir_parents(path);
    *slash = '/';
    if (r != 0) return r;
  }
  if (mkdir(path, 0755) == 0) return 0;
  return errno == EEXIST && lstat(path, &st) == 0 && S_ISDIR(st.st_mode) ? 0 : -1;
}

/* The uid of a login: the third field of its line in /etc/passwd. */
static long uid_of(const char* login) {
  char buf[64 * 1024];
  int fd = open("/etc/passwd", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  ssize_t len = 0, n;
  while ((n = read(fd, buf + len, sizeof buf - 1 - (size_t)len)) > 0) len += n;
  close(fd);
  buf[len] = 0;
  size_t want = strlen(login);
  for (char* line = buf; *line;) {
    char* end = strchr(line, '\n');
    if (strncmp(line, login, want) == 0 && line[want] == ':') {
      char* uid = strchr(line + want + 1, ':');
      return uid ? strtol(uid + 1, 0, 10) : -1;
    }
    if (!end) break;
    line = end + 1;
  }
  return -1;
}

#ifdef ONE_HELPER
#include "one_helper.h"
#endif
#ifdef FORKED_HELPER
#include "forked_helper.h"
#endif

struct job {
  char** argv;
  int result;
};

static int ensure(void* arg) {
  struct job* j = arg;
  j->result = 2;
  if (mkdir_parents(j->argv[1]) != 0) return 0;
  long uid = uid_of(j->argv[2]);
  if (uid < 0 || chown(j->argv[1], (uid_t)uid, (gid_t)-1) != 0) return 0;
  j->result = 0;
  return 0;
}

#ifdef FORKED_HELPER
static int ensure_result(void* arg) {
  ensure(arg);
  return ((struct job*)arg)->result;
}
#endif

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  struct job j = {argv, 2};
#ifdef ONE_HELPER
  if (one_helper_run(ensure, &j) != 0) ensure(&j);
#elif defined(FORKED_HELPER)
  int result = forked_helper_run(ensure_result, &j);
  if (result == -1) ensure(&j);
  else j.result = result < 0 ? 2 : result;
#else
  ensure(&j);
#endif
  return j.result;
}
