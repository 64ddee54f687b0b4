// An error that adds context to a cause, made from a message format.
//
// formatError copies the format byte for byte, putting the text argument in
// place of %s and the cause's text in place of %w. The cause's text thus
// stands once, inside the message; it is not repeated after it.
#pragma once

#include <string>
#include <string_view>

#include "errors/error.h"

namespace fshelper {

class WrappedError final : public Error {
 public:
  WrappedError(std::string message, ErrorRef cause, std::source_location where)
      : Error(where), message_(std::move(message)), cause_(std::move(cause)) {}

  std::string_view text() const override { return message_; }
  std::string_view kind() const override { return "WrappedError"; }
  const Error* cause() const override { return cause_.get(); }

 private:
  std::string message_;
  ErrorRef cause_;
};

// The format holds one %s followed later by one %w and no other placeholder.
ErrorRef formatError(std::string_view format, std::string_view arg, ErrorRef cause,
                     std::source_location where = std::source_location::current());

}  // namespace fshelper
