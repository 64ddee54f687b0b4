// The quoted form: valid UTF-8, no raw control characters, and unquoting it
// gives back the input exactly, whatever bytes the input holds.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "text/quote.h"

namespace {

using fshelper::fuzz::check;

// Reads the quoted form strictly, one escape at a time, so the round trip also fails when the form
// is cut short or uses an escape outside the known set.
std::string unquote(std::string_view quoted) {
  check(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"', "quoted form is between quotes");
  // The size check above comes first because a lone quote is both front and back, and size() - 2
  // would wrap.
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
    if (fshelper::fuzz::appendSimpleEscape(out, kind, "abfnrtv\\\"", "\a\b\f\n\r\t\v\\\"")) continue;
    if (kind == 'x') {
      out.push_back(static_cast<char>(fshelper::fuzz::readLowerHex(quoted, pos, 2)));
    } else if (kind == 'u') {
      fshelper::fuzz::appendUtf8(out, fshelper::fuzz::readLowerHex(quoted, pos, 4));
    } else if (kind == 'U') {
      fshelper::fuzz::appendUtf8(out, fshelper::fuzz::readLowerHex(quoted, pos, 8));
    } else {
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
    // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would fail the >= 0x20 test
    // without this cast.
    const auto byte = static_cast<unsigned char>(c);
    check(byte >= 0x20 && byte != 0x7F, "no raw control characters");
  }
  check(unquote(quoted) == input, "unquoting gives the input back");
  return 0;
}
