#include "utils/json.h"

#include <array>
#include <charconv>

#include "text/utf8.h"

namespace fshelper::json {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void appendUnicodeEscape(std::string& out, unsigned value) {
  const char escape[] = {'\\',
                         'u',
                         kHexDigits[(value >> 12) & 0xF],
                         kHexDigits[(value >> 8) & 0xF],
                         kHexDigits[(value >> 4) & 0xF],
                         kHexDigits[value & 0xF]};
  out.append(escape, sizeof escape);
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

void appendString(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Copy the longest run of plain ASCII at once.
    std::size_t runEnd = pos;
    while (runEnd < text.size() && kCopiedAsIs[static_cast<unsigned char>(text[runEnd])]) ++runEnd;
    out.append(text, pos, runEnd - pos);
    pos = runEnd;
    if (pos == text.size()) break;

    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) {
      switch (byte) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        default:
          appendUnicodeEscape(out, byte);
      }
      ++pos;
      continue;
    }
    const utf8::Decoded decoded = utf8::decodeAt(text, pos);
    if (decoded.length == 0) {
      out.append("\\ufffd");
      ++pos;
    } else if (decoded.codePoint == 0x2028 || decoded.codePoint == 0x2029) {
      appendUnicodeEscape(out, decoded.codePoint);
      pos += decoded.length;
    } else {
      out.append(text, pos, decoded.length);
      pos += decoded.length;
    }
  }
  out.push_back('"');
}

void appendUnsigned(std::string& out, std::uint64_t value) {
  char digits[20];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

}  // namespace fshelper::json
