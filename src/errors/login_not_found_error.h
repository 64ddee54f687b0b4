// No account has the login name that was looked for.
#pragma once

#include <string>

#include "errors/error.h"

namespace fshelper {

// An error whose text is built once, in the constructor, from a copy of the login, so text() can
// return a view that lasts as long as the error. make() records its caller's place through the
// default argument.
class LoginNotFoundError final : public Error {
 public:
  static ErrorRef make(std::string_view login, std::source_location where = std::source_location::current()) {
    return std::make_shared<LoginNotFoundError>(login, where);
  }

  LoginNotFoundError(std::string_view login, std::source_location where)
      : Error(where), text_(std::string("user: unknown user ").append(login)) {}

  std::string_view text() const override { return text_; }
  std::string_view kind() const override { return "LoginNotFoundError"; }

 private:
  std::string text_;
};

}  // namespace fshelper
