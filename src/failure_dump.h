// The part of the failure dump that names the run: the command and its
// arguments, each quoted and cut to a size a person can read. Built into a
// std::string for a failed command, and into a ChunkedText when memory has
// run out and nothing may be allocated.
#pragma once

#include <charconv>
#include <cstddef>
#include <string_view>

#include "text/quote.h"

namespace fshelper {

// The dump lists this many arguments at most, and this many bytes of each:
// a caller passing thousands, or a path of a megabyte, learns the size instead.
inline constexpr std::size_t kDumpArgumentLimit = 32;
inline constexpr std::size_t kDumpArgumentBytes = 256;

template <class Text>
void appendNumber(Text& out, std::size_t value) {
  char digits[24];
  out.append(std::string_view(digits, std::to_chars(digits, digits + sizeof digits, value).ptr));
}

// arguments: a sequence of anything that a std::string_view can be made of.
template <class Text, class Arguments>
void appendRunDump(Text& out, std::string_view commandStr, const Arguments& arguments) {
  out.append("command ");
  appendQuoted(out, commandStr);
  out.append(" failed\narguments:");
  for (std::size_t i = 0; i < arguments.size() && i < kDumpArgumentLimit; ++i) {
    const std::string_view argument(arguments[i]);
    out.push_back(' ');
    appendQuoted(out, argument.substr(0, kDumpArgumentBytes));
    if (argument.size() > kDumpArgumentBytes) {
      out.append("... (");
      appendNumber(out, argument.size());
      out.append(" bytes)");
    }
  }
  if (arguments.size() > kDumpArgumentLimit) {
    out.append(" ... (");
    appendNumber(out, arguments.size());
    out.append(" in all)");
  }
  out.push_back('\n');
}

}  // namespace fshelper
