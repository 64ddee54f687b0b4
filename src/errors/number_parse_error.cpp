/*
 * Composes the message of a refused number; the input goes through appendQuoted(), while routine
 * and reason are copied in as they are.
 */
#include "errors/number_parse_error.h"

#include "text/quote.h"

namespace fshelper {

ErrorRef NumberParseError::make(std::string_view routine, std::string_view input, std::string_view reason,
                                std::source_location where) {
  std::string text(routine);
  text.append(": parsing ");
  appendQuoted(text, input);
  text.append(": ").append(reason);
  return std::make_shared<NumberParseError>(std::move(text), where);
}

}  // namespace fshelper
