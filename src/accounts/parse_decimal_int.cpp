#include "accounts/parse_decimal_int.h"

#include <limits>

#include "errors/number_parse_error.h"

namespace fshelper {

Result<std::int64_t> parseDecimalInt(std::string_view text) {
  std::string_view digits = text;
  const bool negative = !digits.empty() && digits.front() == '-';
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return fail(NumberParseError::make(kParseDecimalIntRoutine, text, kInvalidSyntax));
  for (const char c : digits) {
    if (c < '0' || c > '9')
      return fail(NumberParseError::make(kParseDecimalIntRoutine, text, kInvalidSyntax));
  }

  // The magnitude is gathered unsigned so that the most negative value,
  // whose magnitude has no positive counterpart, fits on the way.
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63
                                       : static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::uint64_t magnitude = 0;
  for (const char c : digits) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (magnitude > (limit - digit) / 10) {
      return fail(NumberParseError::make(kParseDecimalIntRoutine, text, kValueOutOfRange));
    }
    magnitude = magnitude * 10 + digit;
  }
  // Two's complement negation in unsigned arithmetic, then a value-keeping cast.
  return negative ? static_cast<std::int64_t>(~magnitude + 1) : static_cast<std::int64_t>(magnitude);
}

}  // namespace fshelper
