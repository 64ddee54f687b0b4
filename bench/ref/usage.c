/* Reference for fs.usage: one statfs of the path in argv[1] and the two
 * figures printed as the same compact JSON object. */
#include <sys/statfs.h>

#include "out.h"

int main(int argc, char** argv) {
  struct statfs st;
  if (argc < 2 || statfs(argv[1], &st) != 0) return 2;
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
