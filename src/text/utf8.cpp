#include "text/utf8.h"

namespace fshelper::utf8 {

Decoded decodeAt(std::string_view text, std::size_t pos) {
  const auto byteAt = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byteAt(pos);
  if (lead < 0x80) return {lead, 1};

  std::size_t length = 0;
  char32_t codePoint = 0;
  // The second byte's range carries the shortest-form, surrogate and upper
  // limit checks, so the later continuation bytes need only the 10xxxxxx test.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    codePoint = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    codePoint = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    codePoint = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {0, 0};
  }
  if (text.size() - pos < length) return {0, 0};
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char b = byteAt(pos + i);
    if (i == 1 ? (b < low || b > high) : (b & 0xC0) != 0x80) return {0, 0};
    codePoint = (codePoint << 6) | (b & 0x3F);
  }
  return {codePoint, length};
}

}  // namespace fshelper::utf8
