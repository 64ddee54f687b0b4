#include "text/quote.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace fshelper {
namespace {

using namespace std::string_view_literals;

struct QuoteCase {
  std::string_view text;
  std::string_view quoted;
};

// Raw strings keep the expected side readable: what is shown is what is printed.
constexpr QuoteCase kQuoteCases[] = {
    // Characters that stand for themselves, and the two that need a backslash.
    {""sv, R"("")"sv},
    {"plain text, with spaces."sv, R"("plain text, with spaces.")"sv},
    {"a\"b\\"sv, R"("a\"b\\")"sv},
    {"\xC3\xA9t\xC3\xA9"sv, "\"\xC3\xA9t\xC3\xA9\""sv},  // é: letter, 2 bytes
    {"\xF0\x9F\x98\x80"sv, "\"\xF0\x9F\x98\x80\""sv},    // U+1F600, So, 4 bytes
    {"e\xCC\x81"sv, "\"e\xCC\x81\""sv},                  // U+0301, combining mark
    {"\xEF\xBF\xBD"sv, "\"\xEF\xBF\xBD\""sv},            // U+FFFD, a real character

    // C0 controls: the seven with a C escape, the others in hex.
    {"\a\b\f\n\r\t\v"sv, R"("\a\b\f\n\r\t\v")"sv},
    {"\x00"sv, R"("\x00")"sv},
    {"\x01"sv, R"("\x01")"sv},
    {"\x1B[0m"sv, R"("\x1b[0m")"sv},
    {"\x1F"sv, R"("\x1f")"sv},

    // Other non-printable characters, as \u or, above U+FFFF, \U.
    {"\x7F"sv, R"("\u007f")"sv},                  // DEL
    {"\xC2\x85"sv, R"("\u0085")"sv},              // NEL, a C1 control
    {"\xC2\xA0"sv, R"("\u00a0")"sv},              // no-break space, Zs
    {"\xC2\xAD"sv, R"("\u00ad")"sv},              // soft hyphen, Cf
    {"\xE2\x80\xA8"sv, R"("\u2028")"sv},          // line separator, Zl
    {"\xE3\x80\x80"sv, R"("\u3000")"sv},          // ideographic space, Zs
    {"\xEF\xBB\xBF"sv, R"("\ufeff")"sv},          // byte order mark, Cf
    {"\xEE\x80\x80"sv, R"("\ue000")"sv},          // private use
    {"\xCD\xB8"sv, R"("\u0378")"sv},              // unassigned
    {"\xF3\xA0\x80\x81"sv, R"("\U000e0001")"sv},  // language tag, Cf
    {"\xF4\x8F\xBF\xBF"sv, R"("\U0010ffff")"sv},  // last code point

    // Bytes outside a well-formed sequence: each escaped alone, decoding
    // resuming at the next byte.
    {"\xFF"sv, R"("\xff")"sv},
    {"\x80"sv, R"("\x80")"sv},                          // stray continuation byte
    {"\xC0\x80"sv, R"("\xc0\x80")"sv},                  // overlong NUL
    {"\xE0\x80\xAF"sv, R"("\xe0\x80\xaf")"sv},          // overlong '/'
    {"\xED\xA0\x80"sv, R"("\xed\xa0\x80")"sv},          // encoded surrogate
    {"\xF4\x90\x80\x80"sv, R"("\xf4\x90\x80\x80")"sv},  // above U+10FFFF
    {"\xE2\x82"sv, R"("\xe2\x82")"sv},                  // cut short at the end
    {"\xE2\x82z"sv, R"("\xe2\x82z")"sv},                // cut short by ASCII
    {"\xE2\xE2\x82\xAC"sv, "\"\\xe2\xE2\x82\xAC\""sv},  // lead byte, then a whole €
    {"\xC3\"\xC3\xA9"sv, "\"\\xc3\\\"\xC3\xA9\""sv},    // lead byte, then a quote
};

TEST(QuoteTest, QuotesEachKindOfCharacter) {
  for (const QuoteCase& c : kQuoteCases) {
    EXPECT_EQ(quote(c.text), c.quoted) << "input bytes: " << ::testing::PrintToString(std::string(c.text));
  }
}

TEST(QuoteTest, AppendsAfterExistingContent) {
  std::string out = "name ";
  appendQuoted(out, "a\tb");
  appendQuoted(out, "\xFF");
  EXPECT_EQ(out, R"(name "a\tb""\xff")");
}

}  // namespace
}  // namespace fshelper
