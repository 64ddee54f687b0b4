/*
 * Looks a code point up in a table of ranges whose order the build itself checks.
 */
#include "text/white_space.h"

#include "text/code_point_ranges.h"

namespace fshelper {
namespace {

constexpr CodePointRange kWhiteSpace[] = {
#include "text/white_space_table.inc"
};
static_assert(isSortedAndMerged(kWhiteSpace));

}  // namespace

bool isWhiteSpace(char32_t codePoint) { return inRanges(kWhiteSpace, codePoint); }

}  // namespace fshelper
