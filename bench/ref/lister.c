/* Reference for fs.disks: the minimal lister. Reads /proc/self/mountinfo
 * whole into one buffer, cuts each line in place, does one statfs per mount
 * point and prints the same JSON array in one write. Built with -DONE_HELPER,
 * the statfs calls are made in one helper (one_helper.h). */
#include <fcntl.h>
#include <sys/statfs.h>

#include "out.h"
#ifdef ONE_HELPER
#include "one_helper.h"
#endif

/* The strings point into the buffer that holds the whole mountinfo text, so that buffer must
   neither move nor be freed while entries are in use. */
struct entry {
  char *device, *mount, *fstype, *opts, *super;
#ifdef ONE_HELPER
  uint64_t freeSize, fullSize;
#endif
};

/* Leaves both outputs untouched when statfs fails, so callers set them to zero first. The casts
   make the product 64 bits wide: 1000 blocks of 4096 bytes give 4096000. */
static void sizes(const struct entry* e, uint64_t* freeSize, uint64_t* fullSize) {
  struct statfs st;
  if (statfs(e->mount, &st) == 0) {
    *freeSize = (uint64_t)st.f_bavail * (uint64_t)st.f_frsize;
    *fullSize = (uint64_t)st.f_blocks * (uint64_t)st.f_frsize;
  }
}

#ifdef ONE_HELPER
struct table {
  struct entry* entries;
  size_t count;
};

/* Runs in the helper, or in the parent when the helper fails. The helper shares the parent's
   memory, so its results land directly in the parent's entries. */
static int all_sizes(void* arg) {
  struct table* t = arg;
  for (size_t i = 0; i < t->count; ++i)
    sizes(&t->entries[i], &t->entries[i].freeSize, &t->entries[i].fullSize);
  return 0;
}
#endif

/* Mount points and sources arrive octal-escaped (\040 for a space). */
static char* unescape(char* s) {
  /* Decodes in place: four bytes read give one written, so w never passes r. A first digit of at
     most 3 keeps the value within a byte: \040 gives 0 * 64 + 4 * 8 + 0 = 32, and \377 gives 255. */
  char *r = s, *w = s;
  while (*r) {
    if (r[0] == '\\' && r[1] >= '0' && r[1] <= '3' && r[2] >= '0' && r[2] <= '7' && r[3] >= '0' &&
        r[3] <= '7') {
      *w++ = (char)((r[1] - '0') * 64 + (r[2] - '0') * 8 + (r[3] - '0'));
      r += 4;
    } else {
      *w++ = *r++;
    }
  }
  *w = 0;
  return s;
}

/* Cuts the next space-separated field in place and moves the cursor past it. At the end of the
   line it returns an empty string and the cursor stays put, so a short line yields empty fields,
   never null. */
static char* field(char** cursor) {
  char *start = *cursor, *p = start;
  while (*p && *p != ' ') ++p;
  if (*p) *p++ = 0;
  *cursor = p;
  return start;
}

static int has_option(const char* list, const char* name) {
  size_t n = strlen(name);
  for (const char* p = list; *p;) {
    const char* end = strchr(p, ',');
    size_t len = end ? (size_t)(end - p) : strlen(p);
    /* Whole items are compared, so "ro" does not match inside "errors=remount-ro". */
    if (len == n && memcmp(p, name, n) == 0) return 1;
    if (!end) break;
    p = end + 1;
  }
  return 0;
}

static void out_opts(struct out* o, const struct entry* e) {
  char text[64];
  /* The buffer is on the stack and must never reach realloc in out_reserve. The longest text,
     "ro,sync,noexec,nosuid,noatime,nodev", takes 35 of the 64 bytes; recount when adding an
     option. */
  struct out t = {text, 0, sizeof text};
  out_str(&t, has_option(e->opts, "ro") ? "ro" : "rw");
  if (has_option(e->super, "sync")) out_str(&t, ",sync");
  if (has_option(e->opts, "noexec")) out_str(&t, ",noexec");
  if (has_option(e->opts, "nosuid")) out_str(&t, ",nosuid");
  if (has_option(e->opts, "noatime")) out_str(&t, ",noatime");
  if (has_option(e->opts, "nodev")) out_str(&t, ",nodev");
  out_json_string(o, t.data, t.len);
}

int main(void) {
  int fd = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 2;
  size_t cap = 64 * 1024, len = 0;
  char* table = malloc(cap);
  for (;;) {
    /* One byte stays free for the terminator, and read is never asked for zero bytes, so a return
       of 0 really means the end of the file. */
    if (len + 1 >= cap) table = realloc(table, cap *= 2);
    if (!table) return 3;
    ssize_t n = read(fd, table + len, cap - len - 1);
    if (n < 0) return 2;
    if (n == 0) break;
    len += (size_t)n;
  }
  close(fd);
  table[len] = 0;

  size_t count = 0, room = 256;
  struct entry* entries = malloc(room * sizeof *entries);
  for (char* line = table; *line;) {
    char* next = strchr(line, '\n');
    if (next)
      *next++ = 0;
    else
      next = line + strlen(line);
    char* c = line;
    for (int i = 0; i < 4; ++i) field(&c); /* id, parent, dev, root */
    struct entry e = {0};
    /* The field is cut before it is unescaped, since decoding can bring in spaces that would
       otherwise split it. */
    e.mount = unescape(field(&c));
    e.opts = field(&c);
    /* There may be none or several of these; the loop consumes them up to and including the "-"
       separator, or stops at the end of the line. */
    while (*c && strcmp(field(&c), "-") != 0) {
    } /* optional fields */
    e.fstype = field(&c);
    e.device = unescape(field(&c));
    e.super = field(&c);
    if (count == room) entries = realloc(entries, (room *= 2) * sizeof *entries);
    if (!entries) return 3;
    entries[count++] = e;
    line = next;
  }

#ifdef ONE_HELPER
  struct table t = {entries, count};
  if (one_helper_run(all_sizes, &t) != 0) all_sizes(&t);
#endif
  struct out o = {0};
  out_reserve(&o, count * 200 + 8);
  /* With no mounts the output is a bare null, so the brackets are written only when there is an
     entry. */
  if (count == 0) out_str(&o, "null");
  for (size_t i = 0; i < count; ++i) {
    const struct entry* e = &entries[i];
#ifdef ONE_HELPER
    uint64_t freeSize = e->freeSize, fullSize = e->fullSize;
#else
    uint64_t freeSize = 0, fullSize = 0;
    sizes(e, &freeSize, &fullSize);
#endif
    out_str(&o, i == 0 ? "[{\"device\":" : ",{\"device\":");
    out_json_string(&o, e->device, strlen(e->device));
    out_str(&o, ",\"freeSize\":");
    out_u64(&o, freeSize);
    out_str(&o, ",\"fileSystem\":");
    out_json_string(&o, e->fstype, strlen(e->fstype));
    out_str(&o, ",\"fullSize\":");
    out_u64(&o, fullSize);
    out_str(&o, ",\"mount\":");
    out_json_string(&o, e->mount, strlen(e->mount));
    out_str(&o, ",\"advancedInfo\":");
    out_opts(&o, e);
    out_str(&o, "}");
  }
  if (count) out_str(&o, "]");
  out_write(&o, 1);
  return 0;
}
