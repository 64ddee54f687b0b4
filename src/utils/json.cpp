#include "utils/json.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "text/utf8.h"

namespace fshelper::json {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// The longest a byte of text becomes: an escape such as \u001f, or \ufffd
// for a byte that is not part of well-formed UTF-8 (a line separator's three
// bytes become six).
constexpr std::size_t kLongestEscapePerByte = 6;

char* writeUnicodeEscape(char* to, unsigned value) {
  *to++ = '\\';
  *to++ = 'u';
  *to++ = kHexDigits[(value >> 12) & 0xF];
  *to++ = kHexDigits[(value >> 8) & 0xF];
  *to++ = kHexDigits[(value >> 4) & 0xF];
  *to++ = kHexDigits[value & 0xF];
  return to;
}

char* writeTwo(char* to, char first, char second) {
  *to++ = first;
  *to++ = second;
  return to;
}

// The bytes copied as they are: ASCII but for the controls, the quote, the
// backslash and the characters HTML gives a meaning.
constexpr std::array<bool, 256> kCopiedAsIs = [] {
  std::array<bool, 256> copied{};
  for (int byte = 0x20; byte < 0x80; ++byte) copied[static_cast<std::size_t>(byte)] = true;
  for (const char special : {'"', '\\', '<', '>', '&'}) copied[static_cast<unsigned char>(special)] = false;
  return copied;
}();

}  // namespace

void Text::grow(std::size_t bytes) {
  const std::size_t used = static_cast<std::size_t>(end_ - start_.get());
  const std::size_t capacity = static_cast<std::size_t>(limit_ - start_.get());
  const std::size_t wanted = std::max(used + bytes, capacity + capacity / 2);
  auto larger = std::make_unique_for_overwrite<char[]>(wanted);
  if (used != 0) std::memcpy(larger.get(), start_.get(), used);
  start_ = std::move(larger);
  end_ = start_.get() + used;
  limit_ = start_.get() + wanted;
}

void appendString(Text& out, std::string_view text) {
  // Room for the text as it is; most texts need no escape. The first byte
  // that does asks for room for the worst case of the rest.
  const char* from = text.data();
  const char* const last = from + text.size();
  char* to = out.room(text.size() + 2);
  *to++ = '"';
  bool roomForEscapes = false;
  while (from != last) {
    const auto byte = static_cast<unsigned char>(*from);
    if (kCopiedAsIs[byte]) {
      *to++ = *from++;
      continue;
    }
    if (!roomForEscapes) {
      out.endAt(to);
      to = out.room(static_cast<std::size_t>(last - from) * kLongestEscapePerByte + 1);
      roomForEscapes = true;
    }
    if (byte < 0x80) {
      switch (byte) {
        case '"':
          to = writeTwo(to, '\\', '"');
          break;
        case '\\':
          to = writeTwo(to, '\\', '\\');
          break;
        case '\n':
          to = writeTwo(to, '\\', 'n');
          break;
        case '\r':
          to = writeTwo(to, '\\', 'r');
          break;
        case '\t':
          to = writeTwo(to, '\\', 't');
          break;
        default:
          to = writeUnicodeEscape(to, byte);
      }
      ++from;
      continue;
    }
    const std::size_t pos = static_cast<std::size_t>(from - text.data());
    const utf8::Decoded decoded = utf8::decodeAt(text, pos);
    if (decoded.length == 0) {
      to = writeUnicodeEscape(to, 0xFFFD);
      ++from;
    } else if (decoded.codePoint == 0x2028 || decoded.codePoint == 0x2029) {
      to = writeUnicodeEscape(to, decoded.codePoint);
      from += decoded.length;
    } else {
      std::memcpy(to, from, decoded.length);
      to += decoded.length;
      from += decoded.length;
    }
  }
  *to++ = '"';
  out.endAt(to);
}

void appendUnsigned(Text& out, std::uint64_t value) {
  constexpr std::size_t kLongest = 20;
  char* to = out.room(kLongest);
  out.endAt(std::to_chars(to, to + kLongest, value).ptr);
}

}  // namespace fshelper::json
