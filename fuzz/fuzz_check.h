// Shared pieces of the fuzz targets: a failed property stops the run with a
// message, and an independent UTF-8 check that does not reuse the tool's
// own decoder.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace fshelper::fuzz {

[[noreturn]] inline void violated(const char* property) {
  std::fprintf(stderr, "property violated: %s\n", property);
  std::abort();
}

inline void check(bool holds, const char* property) {
  if (!holds) violated(property);
}

// The length of the well-formed UTF-8 sequence at text[pos] (RFC 3629), or 0.
// Written from the definition, independently of src/text/utf8.
inline std::size_t wellFormedLength(std::string_view text, std::size_t pos) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = at(pos);
  std::size_t length;
  char32_t codePoint;
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
    codePoint = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    codePoint = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    codePoint = lead & 0x07;
  } else {
    return 0;
  }
  if (pos + length > text.size()) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((at(pos + i) & 0xC0) != 0x80) return 0;
    codePoint = (codePoint << 6) | (at(pos + i) & 0x3F);
  }
  static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (codePoint < kSmallest[length] || codePoint > 0x10FFFF) return 0;
  if (codePoint >= 0xD800 && codePoint <= 0xDFFF) return 0;
  return length;
}

inline bool isValidUtf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t length = wellFormedLength(text, pos);
    if (length == 0) return false;
    pos += length;
  }
  return true;
}

// Appends what a one-letter escape stands for when letters names it: the
// character at the same place in meanings.
inline bool appendSimpleEscape(std::string& out, char kind, std::string_view letters,
                               std::string_view meanings) {
  const std::size_t at = letters.find(kind);
  if (at == std::string_view::npos) return false;
  out.push_back(meanings[at]);
  return true;
}

// Reads digits lower-case hexadecimal digits at pos and moves pos past them.
inline char32_t readLowerHex(std::string_view text, std::size_t& pos, int digits) {
  check(pos + static_cast<std::size_t>(digits) <= text.size(), "escape is complete");
  char32_t value = 0;
  for (int i = 0; i < digits; ++i) {
    const char c = text[pos++];
    check((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'), "hex digits are lower case");
    value = value * 16 + static_cast<char32_t>(c <= '9' ? c - '0' : c - 'a' + 10);
  }
  return value;
}

inline void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace fshelper::fuzz
