/*
 * Joins operation, path and cause text into one message, and keeps the cause itself for the
 * failure dump. The cause must not be null.
 */
#include "errors/path_op_error.h"

namespace fshelper {

ErrorRef PathOpError::make(std::string_view op, std::string_view path, ErrorRef cause,
                           std::source_location where) {
  std::string text;
  text.reserve(op.size() + path.size() + cause->text().size() + 3);
  // The cause's text is copied here, before the move below empties the reference.
  text.append(op).append(" ").append(path).append(": ").append(cause->text());
  return std::make_shared<PathOpError>(std::move(text), std::move(cause), where);
}

}  // namespace fshelper
