// A file operation that failed on a path: "op path: cause".
#pragma once

#include <string>

#include "errors/error.h"

namespace fshelper {

// An error that wraps another one: its text already includes the cause's text, and cause() exposes
// the wrapped error so that a report can walk down the chain. The shared reference in cause_ keeps
// that error alive, so the raw pointer from cause() is valid as long as this object.
class PathOpError final : public Error {
 public:
  static ErrorRef make(std::string_view op, std::string_view path, ErrorRef cause,
                       std::source_location where = std::source_location::current());

  PathOpError(std::string text, ErrorRef cause, std::source_location where)
      : Error(where), text_(std::move(text)), cause_(std::move(cause)) {}

  std::string_view text() const override { return text_; }
  std::string_view kind() const override { return "PathOpError"; }
  const Error* cause() const override { return cause_.get(); }

 private:
  std::string text_;
  ErrorRef cause_;
};

}  // namespace fshelper
