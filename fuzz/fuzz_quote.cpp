// The quoted form: valid UTF-8, no raw control characters, and unquoting it
// gives back the input exactly, whatever bytes the input holds.
#include <cstddef>
#include <cstdint>
#include <string>

#include "flags/quote.h"
#include "fuzz_check.h"

namespace {

using fshelper::fuzz::check;

unsigned hexValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  check(c >= 'a' && c <= 'f', "hex digits are lower case");
  return static_cast<unsigned>(c - 'a' + 10);
}

char32_t readHex(std::string_view quoted, std::size_t& pos, int digits) {
  check(pos + static_cast<std::size_t>(digits) <= quoted.size(), "escape is complete");
  char32_t value = 0;
  for (int i = 0; i < digits; ++i) value = value * 16 + hexValue(quoted[pos++]);
  return value;
}

std::string unquote(std::string_view quoted) {
  check(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"', "quoted form is between quotes");
  quoted = quoted.substr(1, quoted.size() - 2);
  std::string out;
  std::size_t pos = 0;
  while (pos < quoted.size()) {
    const char c = quoted[pos++];
    check(c != '"', "inner quotes are escaped");
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    check(pos < quoted.size(), "no trailing backslash");
    const char kind = quoted[pos++];
    switch (kind) {
      case 'a':
        out.push_back('\a');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'v':
        out.push_back('\v');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case '"':
        out.push_back('"');
        break;
      case 'x':
        out.push_back(static_cast<char>(readHex(quoted, pos, 2)));
        break;
      case 'u':
        fshelper::fuzz::appendUtf8(out, readHex(quoted, pos, 4));
        break;
      case 'U':
        fshelper::fuzz::appendUtf8(out, readHex(quoted, pos, 8));
        break;
      default:
        fshelper::fuzz::violated("known escape");
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string quoted = fshelper::quote(input);
  check(fshelper::fuzz::isValidUtf8(quoted), "quoted form is valid UTF-8");
  for (const char c : quoted) {
    const auto byte = static_cast<unsigned char>(c);
    check(byte >= 0x20 && byte != 0x7F, "no raw control characters");
  }
  check(unquote(quoted) == input, "unquoting gives the input back");
  return 0;
}
