// Trimming Unicode white space (the White_Space property, ASCII blanks
// included) from the ends of UTF-8 text. Bytes that do not form a
// well-formed sequence are not white space and end the trimming.
#pragma once

#include <cstddef>
#include <string_view>

namespace fshelper {

// The length of the white space at the start of text.
std::size_t leadingWhiteSpaceLength(std::string_view text);

// The length of the white space at the end of text.
std::size_t trailingWhiteSpaceLength(std::string_view text);

inline std::string_view trimWhiteSpace(std::string_view text) {
  text.remove_prefix(leadingWhiteSpaceLength(text));
  text.remove_suffix(trailingWhiteSpaceLength(text));
  return text;
}

}  // namespace fshelper
