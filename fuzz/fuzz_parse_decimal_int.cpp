// The decimal conversion against strtoll: the same values on the accepted
// form, and the reason of a refusal agreeing with strtoll's range check.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "accounts/parse_decimal_int.h"
#include "fuzz_check.h"

using fshelper::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const fshelper::Result<std::int64_t> parsed = fshelper::parseDecimalInt(text);

  // The accepted form: an optional sign and one or more ASCII digits.
  const std::size_t digitsFrom = !text.empty() && (text[0] == '+' || text[0] == '-') ? 1 : 0;
  bool wellFormed = text.size() > digitsFrom;
  for (std::size_t i = digitsFrom; i < text.size(); ++i)
    wellFormed = wellFormed && text[i] >= '0' && text[i] <= '9';

  if (!wellFormed) {
    check(!parsed, "a text of the wrong form is refused");
    check(parsed.error()->text().ends_with(": invalid syntax"), "the wrong form is invalid syntax");
    return 0;
  }
  errno = 0;
  char* end = nullptr;
  const long long expected = std::strtoll(text.c_str(), &end, 10);
  check(end == text.c_str() + text.size(), "strtoll reads the whole well-formed text");
  if (errno == ERANGE) {
    check(!parsed, "a value beyond 64 bits is refused");
    check(parsed.error()->text().ends_with(": value out of range"), "beyond 64 bits is out of range");
    return 0;
  }
  check(parsed.has_value(), "a well-formed value in range is accepted");
  check(*parsed == expected, "the value agrees with strtoll");
  return 0;
}
