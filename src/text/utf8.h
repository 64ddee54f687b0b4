// Decoding of well-formed UTF-8 (RFC 3629): shortest form only, no surrogate
// code points, nothing above U+10FFFF, every continuation byte present.
#pragma once

#include <cstddef>
#include <string_view>

namespace fshelper::utf8 {

struct Decoded {
  char32_t codePoint;
  // Bytes taken by the sequence; 0 when the bytes at the position do not
  // form a well-formed sequence (then only one byte should be passed over).
  std::size_t length;
};

// Decodes the sequence that starts at text[pos]; pos must be inside text.
Decoded decodeAt(std::string_view text, std::size_t pos);

}  // namespace fshelper::utf8
