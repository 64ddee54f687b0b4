#include "text/trim.h"

#include <gtest/gtest.h>

#include <string_view>

#include "text/quote.h"

namespace fshelper {
namespace {

using namespace std::string_view_literals;

struct Case {
  std::string_view text;
  std::string_view trimmed;
};

constexpr Case kCases[] = {
    {""sv, ""sv},
    {" \t\n\v\f\r"sv, ""sv},
    {" \t a b \r\n"sv, "a b"sv},
    {"\xC2\x85x\xC2\x85"sv, "x"sv},                      // NEL
    {"\xC2\xA0x\xE3\x80\x80"sv, "x"sv},                  // no-break space, ideographic space
    {"\xE2\x80\xA8\xE2\x80\x83x\xE2\x80\xA9"sv, "x"sv},  // line separator, em space, paragraph separator
    // Not white space: zero-width space, and U+00A0's bytes out of sequence.
    {"\xE2\x80\x8Bx\xE2\x80\x8B"sv, "\xE2\x80\x8Bx\xE2\x80\x8B"sv},
    {"\xA0x\xC2"sv, "\xA0x\xC2"sv},
    // An overlong encoding of a space is no space.
    {"\xC0\xA0x\xC0\xA0"sv, "\xC0\xA0x\xC0\xA0"sv},
    // A stray byte before trailing white space stops the trimming there.
    {"x\x80\xE3\x80\x80 "sv, "x\x80"sv},
    {"x\xE3\x80\xE3\x80\x80"sv, "x\xE3\x80"sv},
};

TEST(TrimWhiteSpace, RemovesUnicodeWhiteSpaceOnlyFromWellFormedEnds) {
  for (const Case& c : kCases) EXPECT_EQ(quote(trimWhiteSpace(c.text)), quote(c.trimmed)) << quote(c.text);
}

}  // namespace
}  // namespace fshelper
