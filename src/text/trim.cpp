#include "text/trim.h"

#include "text/utf8.h"
#include "text/white_space.h"

namespace fshelper {

namespace {

constexpr std::size_t kMaxSequenceLength = 4;

bool isContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::size_t leadingWhiteSpaceLength(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const utf8::Decoded decoded = utf8::decodeAt(text, pos);
    if (decoded.length == 0 || !isWhiteSpace(decoded.codePoint)) break;
    pos += decoded.length;
  }
  return pos;
}

std::size_t trailingWhiteSpaceLength(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    // The last sequence starts at the nearest byte before end that is not a
    // continuation byte, at most four bytes back; it counts only if it is
    // well-formed and ends exactly at end.
    std::size_t start = end - 1;
    while (start > 0 && end - start < kMaxSequenceLength && isContinuationByte(text[start])) --start;
    const utf8::Decoded decoded = utf8::decodeAt(text.substr(0, end), start);
    if (decoded.length != end - start || !isWhiteSpace(decoded.codePoint)) break;
    end = start;
  }
  return text.size() - end;
}

}  // namespace fshelper
