#include <gtest/gtest.h>

#include <cstdint>

#include "text/printable.h"
#include "text/white_space.h"

namespace fshelper {
namespace {

struct CodePointCase {
  char32_t codePoint;
  bool printable;
  bool whiteSpace;
};

// Both properties side by side: the spaces are where they part ways.
constexpr CodePointCase kCodePointCases[] = {
    {U'\0', false, false},      {U'\t', false, true},
    {U'\r', false, true},  // last of the ASCII blanks
    {0x000E, false, false},     {U' ', true, true},
    {U'~', true, false},        {0x007F, false, false},  // DEL
    {0x0085, false, true},                               // NEL
    {0x009F, false, false},                              // last C1 control
    {0x00A0, false, true},                               // no-break space
    {0x00A1, true, false},                               // first of a range, just past the ASCII fast path
    {0x00AD, false, false},                              // soft hyphen, Cf
    {0x0300, true, false},                               // combining mark
    {0x0377, true, false},                               // last of a range
    {0x0378, false, false},                              // unassigned
    {0x1680, false, true},                               // ogham space mark
    {0x200A, false, true},                               // hair space, last of the typographic spaces
    {0x200B, false, false},                              // zero width space: Cf, and not White_Space
    {0x2028, false, true},                               // line separator
    {0x202F, false, true},      {0x3000, false, true},   // ideographic space
    {0x4E00, true, false},                               // CJK ideographs: a First/Last pair in the data
    {0x6C34, true, false},      {0x9FFF, true, false},
    {0xD7A3, true, false},   // last Hangul syllable
    {0xD800, false, false},  // surrogate
    {0xE000, false, false},  // private use
    {0xFEFF, false, false},  // byte order mark
    {0xFFFD, true, false},      {0x1F600, true, false},
    {0x323AF, true, false},                               // last of CJK extension H, new in Unicode 15.0
    {0x323B0, false, false},    {0xE0001, false, false},  // language tag
    {0xE01EF, true, false},                               // last printable code point
    {0xE01F0, false, false},    {0x10FFFF, false, false},
    {0x110000, false, false},  // beyond Unicode
    {0xFFFFFFFF, false, false},
};

TEST(UnicodeTablesTest, ClassifiesCodePoints) {
  for (const CodePointCase& c : kCodePointCases) {
    SCOPED_TRACE(::testing::Message()
                 << "U+" << std::hex << std::uppercase << static_cast<std::uint32_t>(c.codePoint));
    EXPECT_EQ(isPrintable(c.codePoint), c.printable);
    EXPECT_EQ(isWhiteSpace(c.codePoint), c.whiteSpace);
  }
}

}  // namespace
}  // namespace fshelper
