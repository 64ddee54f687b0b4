// The error value every fallible operation gives back.
//
// An error is immutable and observable only through its text; the front end
// writes that text into the failure line. Errors travel as shared references
// so that a wrapping error can keep its cause alive. The place where a value
// was made is kept for the failure dump, never for deciding behaviour.
#pragma once

#include <expected>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>

namespace fshelper {

class Error {
 public:
  explicit Error(std::source_location where) : where_(where) {}
  virtual ~Error() = default;
  Error(const Error&) = delete;
  Error& operator=(const Error&) = delete;

  // The byte string the failure line shows.
  virtual std::string_view text() const = 0;
  // A short name of the kind, for the failure dump.
  virtual std::string_view kind() const = 0;
  // The error this one wraps, or null.
  virtual const Error* cause() const { return nullptr; }

  const std::source_location& where() const { return where_; }

 private:
  std::source_location where_;
};

using ErrorRef = std::shared_ptr<const Error>;

// What a fallible operation gives back: a value, or exactly one error.
template <class T>
using Result = std::expected<T, ErrorRef>;

// The failure arm of a Result.
inline std::unexpected<ErrorRef> fail(ErrorRef error) { return std::unexpected<ErrorRef>(std::move(error)); }

}  // namespace fshelper
