/* Reference for fs.usage: one statfs of the path in argv[1] and the two
 * figures printed as the same compact JSON object. Built with -DONE_HELPER,
 * the statfs is made in one helper (one_helper.h). */
#include <sys/statfs.h>

#include "out.h"
#ifdef ONE_HELPER
#include "one_helper.h"
#endif

struct query {
  const char* path;
  struct statfs st;
  int result;
};

static int query(void* arg) {
  struct query* q = arg;
  q->result = statfs(q->path, &q->st);
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  struct query q = {.path = argv[1], .result = -1};
#ifdef ONE_HELPER
  if (one_helper_run(query, &q) != 0) query(&q);
#else
  query(&q);
#endif
  if (q.result != 0) return 2;
  const struct statfs st = q.st;
  char buf[96];
  struct out o = {buf, 0, sizeof buf};
  out_str(&o, "{\"freeSize\":");
  out_u64(&o, (uint64_t)st.f_bavail * (uint64_t)st.f_frsize);
  out_str(&o, ",\"fullSize\":");
  out_u64(&o, (uint64_t)st.f_blocks * (uint64_t)st.f_frsize);
  out_str(&o, "}");
  out_write(&o, 1);
  return 0;
}
