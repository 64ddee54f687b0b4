// The decimal text-to-integer conversion of account ids.
#pragma once

#include <cstdint>
#include <string_view>

#include "errors/error.h"

namespace fshelper {

// The name the conversion's errors carry.
inline constexpr std::string_view kParseDecimalIntRoutine = "accounts.parseDecimalInt";

// Accepts an optional single '+' or '-' followed by one or more ASCII digits
// whose value fits a signed 64-bit integer; nothing else (no white space, no
// separators, no other base). A refusal is a NumberParseError holding the
// whole text: "invalid syntax" for the wrong form, "value out of range" for
// a well-formed number beyond the 64-bit range.
[[nodiscard]] Result<std::int64_t> parseDecimalInt(std::string_view text);

}  // namespace fshelper
