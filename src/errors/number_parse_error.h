// A text that the decimal conversion refused:
// `routine: parsing "input": reason`, with the input in quoted form.
#pragma once

#include <string>
#include <string_view>

#include "errors/error.h"

namespace fshelper {

inline constexpr std::string_view kInvalidSyntax = "invalid syntax";
inline constexpr std::string_view kValueOutOfRange = "value out of range";

class NumberParseError final : public Error {
 public:
  static ErrorRef make(std::string_view routine, std::string_view input, std::string_view reason,
                       std::source_location where = std::source_location::current());

  NumberParseError(std::string text, std::source_location where) : Error(where), text_(std::move(text)) {}

  std::string_view text() const override { return text_; }
  std::string_view kind() const override { return "NumberParseError"; }

 private:
  std::string text_;
};

}  // namespace fshelper
