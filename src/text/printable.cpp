#include "text/printable.h"

#include "text/code_point_ranges.h"

namespace fshelper {
namespace {

constexpr CodePointRange kPrintable[] = {
#include "text/printable_table.inc"
};
static_assert(isSortedAndMerged(kPrintable));

}  // namespace

bool isPrintable(char32_t codePoint) {
  // Below U+00A0 only ASCII graphics and the space qualify (C0, DEL and C1 are
  // all controls), and this is where nearly every call lands.
  if (codePoint < 0xA0) return codePoint >= 0x20 && codePoint < 0x7F;
  return inRanges(kPrintable, codePoint);
}

}  // namespace fshelper
