// JSON strings: the writer's output is valid UTF-8 that a strict JSON string
// parser accepts, holds none of the characters that are escaped for safety,
// and decodes to the input with each invalid byte replaced by U+FFFD.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "utils/json.h"

namespace {

using fshelper::fuzz::check;

// A strict parser for one JSON string (RFC 8259), decoding escapes.
std::string parseJsonString(std::string_view text) {
  check(text.size() >= 2 && text.front() == '"' && text.back() == '"', "a string between quotes");
  text = text.substr(1, text.size() - 2);
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto byte = static_cast<unsigned char>(text[pos++]);
    check(byte >= 0x20, "no raw control characters");
    check(byte != '"', "inner quotes are escaped");
    if (byte != '\\') {
      out.push_back(static_cast<char>(byte));
      continue;
    }
    check(pos < text.size(), "no trailing backslash");
    const char kind = text[pos++];
    if (fshelper::fuzz::appendSimpleEscape(out, kind, "\"\\/bfnrt", "\"\\/\b\f\n\r\t")) continue;
    check(kind == 'u', "a JSON escape");
    const char32_t value = fshelper::fuzz::readLowerHex(text, pos, 4);
    check(value < 0xD800 || value > 0xDFFF, "no surrogate escapes");
    fshelper::fuzz::appendUtf8(out, value);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  fshelper::json::Text text;
  fshelper::json::appendString(text, input);
  const std::string written(text.view());
  check(fshelper::fuzz::isValidUtf8(written), "output is valid UTF-8");
  for (const std::string_view unsafe : {"<", ">", "&", "\xe2\x80\xa8", "\xe2\x80\xa9"}) {
    check(written.find(unsafe) == std::string::npos, "HTML and line-separator characters are escaped");
  }

  std::string expected;
  for (std::size_t pos = 0; pos < input.size();) {
    const std::size_t length = fshelper::fuzz::wellFormedLength(input, pos);
    if (length == 0) {
      expected.append("\xef\xbf\xbd");
      ++pos;
    } else {
      expected.append(input.substr(pos, length));
      pos += length;
    }
  }
  check(parseJsonString(written) == expected, "decodes to the input with invalid bytes replaced");
  return 0;
}
