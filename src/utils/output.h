// Where every result leaves the process: one JSON value on standard output,
// written whole, after the command has gathered everything it reports.
#pragma once

#include <string>

#include "platform/system.h"
#include "utils/json.h"

namespace fshelper {

// Anything that takes a result for printing.
template <class P, class T>
concept Printer = requires(P& printer, const T& data) {
  printer.Json(data);
};

class Output {
 public:
  // Serialises data and writes it to standard output in full. A failed
  // write is dropped: the command has done its work either way. A reader
  // that has gone away ends the process by SIGPIPE instead.
  template <class T>
  void Json(const T& data) const {
    sys::writeAll(sys::kStandardOutput, json::serialize(data));
  }

  // A list built element by element is written as it stands.
  void Json(const json::ListText& list) const { sys::writeAll(sys::kStandardOutput, list.text()); }
};

}  // namespace fshelper
