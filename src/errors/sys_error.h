// An error number reported by a system call.
//
// Codes follow one numbering on every platform (the BSD numbering, which the
// text table is indexed by); a platform backend translates its own numbers
// before making the value. A native code that has no counterpart keeps its
// own number and is shown as "errno N".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "errors/error.h"

namespace fshelper {

// The codes the tool itself names, in the table's numbering.
namespace errc {
inline constexpr unsigned long kNoEntry = 2;
inline constexpr unsigned long kNotDirectory = 20;
inline constexpr unsigned long kInvalidArgument = 22;
inline constexpr unsigned long kTooManyLinks = 62;
inline constexpr unsigned long kNameTooLong = 63;
}  // namespace errc

class SysError final : public Error {
 public:
  // A code in the table's numbering.
  static ErrorRef make(unsigned long code, std::source_location where = std::source_location::current());
  // A platform code with no counterpart in the table: its text is "errno N".
  static ErrorRef makeUnmapped(unsigned long nativeCode,
                               std::source_location where = std::source_location::current());

  SysError(std::string text, std::source_location where) : Error(where), text_(std::move(text)) {}

  std::string_view text() const override { return text_; }
  std::string_view kind() const override { return "SysError"; }

 private:
  std::string text_;
};

// The text for a code: the table entry, or "errno N" outside the table.
std::string sysErrorText(unsigned long code);

}  // namespace fshelper
