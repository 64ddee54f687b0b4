/*
 * Finds the first run of non-NUL characters; a field of only NULs gives an empty view.
 */
#include "platform/bsd/field_text.h"

#include <algorithm>

namespace fshelper::sys {

std::string_view fieldText(std::span<const char> field) {
  const auto begin = std::ranges::find_if(field, [](char c) { return c != '\0'; });
  const auto end = std::find(begin, field.end(), '\0');
  return {begin, end};
}

}  // namespace fshelper::sys
