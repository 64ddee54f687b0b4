// The text of a result's error, for a test to compare: a result that is not
// the failure the test expects fails the comparison with a message saying
// what it holds, instead of crashing the test.
#pragma once

#include <string>

#include "errors/error.h"

namespace fshelper {

template <class T>
std::string errorText(const Result<T>& result) {
  if (result) return "(no error: it succeeded)";
  if (result.error() == nullptr) return "(a null error)";
  return std::string(result.error()->text());
}

}  // namespace fshelper
