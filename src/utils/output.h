// Where every result leaves the process: one JSON value on standard output,
// written whole, after the command has gathered everything it reports.
#pragma once

#include <string>

#include "errors/error.h"
#include "platform/process.h"
#include "utils/json.h"

namespace fshelper {

// Anything that takes a result for printing.
template <class P, class T>
concept Printer = requires(P& printer, const T& data) {
  printer.Json(data);
};

class Output {
 public:
  // Serialises data and writes it to standard output in full. A reader that
  // has gone away ends the process by SIGPIPE; any other failed write comes
  // back, as the result did not reach the caller.
  template <class T>
  [[nodiscard]] Result<void> Json(const T& data) const {
    return sys::writeAll(sys::kStandardOutput, json::toText(data).view());
  }

  // A part of a result too long to hold whole; the result is complete only
  // once the rest has been written with Json.
  [[nodiscard]] Result<void> Part(std::string_view text) const {
    return sys::writeAll(sys::kStandardOutput, text);
  }

  // A list built element by element is written as it stands.
  [[nodiscard]] Result<void> Json(const json::ListText& list) const {
    return sys::writeAll(sys::kStandardOutput, list.text());
  }
};

}  // namespace fshelper
