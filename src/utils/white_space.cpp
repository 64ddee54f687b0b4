#include "utils/white_space.h"

#include <algorithm>
#include <cstddef>
#include <iterator>

namespace fshelper {
namespace {

struct Range {
  char32_t first;
  char32_t last;
};

constexpr Range kWhiteSpace[] = {
#include "utils/white_space_table.inc"
};

// The lookup relies on this order; a hand edit or a generator bug would
// otherwise give wrong answers silently rather than fail the build.
constexpr bool isSortedAndMerged(const auto& table) {
  for (std::size_t i = 0; i < std::size(table); ++i) {
    if (table[i].first > table[i].last) return false;
    if (i > 0 && table[i - 1].last + 1 >= table[i].first) return false;
  }
  return true;
}
static_assert(isSortedAndMerged(kWhiteSpace));

}  // namespace

bool isWhiteSpace(char32_t codePoint) {
  const Range* range = std::ranges::lower_bound(kWhiteSpace, codePoint, {}, &Range::last);
  return range != std::end(kWhiteSpace) && range->first <= codePoint;
}

}  // namespace fshelper
