/* A tiny append-only output buffer shared by the references: numbers and
 * JSON strings are built in one buffer and written with one write loop, as a
 * careful C program would do it. */
#ifndef BENCH_REF_OUT_H
#define BENCH_REF_OUT_H

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

struct out {
  char* data;
  size_t len, cap;
};

static inline void out_reserve(struct out* o, size_t more) {
  if (o->len + more <= o->cap) return;
  size_t cap = o->cap ? o->cap : 4096;
  while (cap < o->len + more) cap *= 2;
  o->data = realloc(o->data, cap);
  if (!o->data) _exit(3);
  o->cap = cap;
}

static inline void out_bytes(struct out* o, const char* s, size_t n) {
  out_reserve(o, n);
  memcpy(o->data + o->len, s, n);
  o->len += n;
}

static inline void out_str(struct out* o, const char* s) { out_bytes(o, s, strlen(s)); }

static inline void out_u64(struct out* o, uint64_t v) {
  char digits[20];
  size_t n = 0;
  do {
    digits[sizeof digits - ++n] = (char)('0' + v % 10);
    v /= 10;
  } while (v);
  out_bytes(o, digits + sizeof digits - n, n);
}

/* A JSON string: quotes, backslashes and control characters escaped; other
 * bytes copied as they are. */
static inline void out_json_string(struct out* o, const char* s, size_t n) {
  static const char hex[] = "0123456789abcdef";
  out_reserve(o, n * 6 + 2);
  char* p = o->data + o->len;
  *p++ = '"';
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = (unsigned char)s[i];
    if (c == '"' || c == '\\') {
      *p++ = '\\';
      *p++ = (char)c;
    } else if (c < 0x20) {
      *p++ = '\\';
      *p++ = 'u';
      *p++ = '0';
      *p++ = '0';
      *p++ = hex[c >> 4];
      *p++ = hex[c & 15];
    } else {
      *p++ = (char)c;
    }
  }
  *p++ = '"';
  o->len = (size_t)(p - o->data);
}

static inline void out_write(const struct out* o, int fd) {
  size_t done = 0;
  while (done < o->len) {
    ssize_t n = write(fd, o->data + done, o->len - done);
    if (n <= 0) return;
    done += (size_t)n;
  }
}

#endif
