// The %q form: a text between double quotes with escapes, readable whatever
// bytes it holds. Used in flag errors and in number-conversion errors.
#pragma once

#include <string>
#include <string_view>

#include "text/chunked_text.h"

namespace fshelper {

// Appends the quoted form of text to out.
void appendQuoted(std::string& out, std::string_view text);
// The same without allocating.
void appendQuoted(ChunkedText& out, std::string_view text);

inline std::string quote(std::string_view text) {
  std::string out;
  appendQuoted(out, text);
  return out;
}

}  // namespace fshelper
