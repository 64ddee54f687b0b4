// Sets of Unicode code points kept as sorted tables of inclusive ranges, as
// the generated tables write them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>

namespace fshelper {

struct CodePointRange {
  char32_t first;
  char32_t last;
};

// The lookup relies on this order; a hand edit or a generator bug would
// otherwise give wrong answers silently, so tables assert it at compile time.
constexpr bool isSortedAndMerged(const auto& table) {
  for (std::size_t i = 0; i < std::size(table); ++i) {
    if (table[i].first > table[i].last) return false;
    if (i > 0 && table[i - 1].last + 1 >= table[i].first) return false;
  }
  return true;
}

inline bool inRanges(const auto& table, char32_t codePoint) {
  const CodePointRange* range = std::ranges::lower_bound(table, codePoint, {}, &CodePointRange::last);
  return range != std::end(table) && range->first <= codePoint;
}

}  // namespace fshelper
