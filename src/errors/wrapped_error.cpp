/*
 * Expands the format in one pass from left to right, so text put in for a placeholder is not
 * scanned again, and returns an error that holds both the message and the cause.
 */
#include "errors/wrapped_error.h"

namespace fshelper {

ErrorRef formatError(std::string_view format, std::string_view arg, ErrorRef cause,
                     std::source_location where) {
  std::string message;
  message.reserve(format.size() + arg.size() + cause->text().size());
  bool argUsed = false;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size()) {
      const char verb = format[i + 1];
      // A second %s is copied as it stands.
      if (verb == 's' && !argUsed) {
        message.append(arg);
        argUsed = true;
        ++i;
        continue;
      }
      if (verb == 'w') {
        message.append(cause->text());
        ++i;
        continue;
      }
    }
    message.push_back(format[i]);
  }
  return std::make_shared<WrappedError>(std::move(message), std::move(cause), where);
}

}  // namespace fshelper
