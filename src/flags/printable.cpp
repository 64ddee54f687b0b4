#include "flags/printable.h"

#include <algorithm>
#include <cstddef>
#include <iterator>

namespace fshelper {
namespace {

struct Range {
  char32_t first;
  char32_t last;
};

constexpr Range kPrintable[] = {
#include "flags/printable_table.inc"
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
static_assert(isSortedAndMerged(kPrintable));

}  // namespace

bool isPrintable(char32_t codePoint) {
  // Below U+00A0 only ASCII graphics and the space qualify (C0, DEL and C1 are
  // all controls), and this is where nearly every call lands.
  if (codePoint < 0xA0) return codePoint >= 0x20 && codePoint < 0x7F;
  const Range* range = std::ranges::lower_bound(kPrintable, codePoint, {}, &Range::last);
  return range != std::end(kPrintable) && range->first <= codePoint;
}

}  // namespace fshelper
