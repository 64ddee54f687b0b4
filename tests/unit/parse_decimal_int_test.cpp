/*
 * Checks the conversion of decimal text to a signed 64-bit integer, on success and on refusal. One
 * table pairs each input with either the number expected or the whole error text, and a single
 * test walks it, letting the kind of outcome choose the checks. Error texts are compared in full,
 * so a change to their wording or to the quoting of the input fails here too.
 */
#include "accounts/parse_decimal_int.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <variant>

#include "error_text.h"
#include "text/quote.h"

namespace fshelper {
namespace {

using namespace std::string_view_literals;

// The lower limit reaches one further from zero than the upper: 9223372036854775808 is accepted
// with a minus sign and out of range without one.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

struct Case {
  std::string_view text;
  // The value, or the error text.
  std::variant<std::int64_t, std::string_view> outcome;
};

// The sv suffix keeps the length of a literal, so a NUL inside it does not end the text:
// "1\0002"sv is three bytes, 1, NUL and 2, as an octal escape takes at most three digits. Its
// error text shows them as 1\x002.
constexpr Case kCases[] = {
    {"0"sv, 0},
    {"-0"sv, 0},
    {"+0"sv, 0},
    {"+5"sv, 5},
    {"005"sv, 5},
    {"-2"sv, -2},
    {"9223372036854775807"sv, kMax},
    {"-9223372036854775808"sv, kMin},
    {"+0000000000000000000000009223372036854775807"sv, kMax},

    {""sv, R"(accounts.parseDecimalInt: parsing "": invalid syntax)"sv},
    {"+"sv, R"(accounts.parseDecimalInt: parsing "+": invalid syntax)"sv},
    {"-"sv, R"(accounts.parseDecimalInt: parsing "-": invalid syntax)"sv},
    {"+-1"sv, R"(accounts.parseDecimalInt: parsing "+-1": invalid syntax)"sv},
    {"--1"sv, R"(accounts.parseDecimalInt: parsing "--1": invalid syntax)"sv},
    {" 1"sv, R"(accounts.parseDecimalInt: parsing " 1": invalid syntax)"sv},
    {"1 "sv, R"(accounts.parseDecimalInt: parsing "1 ": invalid syntax)"sv},
    {"1_000"sv, R"(accounts.parseDecimalInt: parsing "1_000": invalid syntax)"sv},
    {"0x10"sv, R"(accounts.parseDecimalInt: parsing "0x10": invalid syntax)"sv},
    {"12a"sv, R"(accounts.parseDecimalInt: parsing "12a": invalid syntax)"sv},
    {"abc"sv, R"(accounts.parseDecimalInt: parsing "abc": invalid syntax)"sv},
    // ARABIC-INDIC DIGIT ONE is a digit to Unicode, not to this conversion.
    {"\xD9\xA1"sv, "accounts.parseDecimalInt: parsing \"\xD9\xA1\": invalid syntax"sv},
    // The quoted form shows what a terminal would hide or garble.
    {"\t1"sv, R"(accounts.parseDecimalInt: parsing "\t1": invalid syntax)"sv},
    {"\xFF"sv, R"(accounts.parseDecimalInt: parsing "\xff": invalid syntax)"sv},
    {"1\"2"sv, R"(accounts.parseDecimalInt: parsing "1\"2": invalid syntax)"sv},
    {"1\0002"sv, R"(accounts.parseDecimalInt: parsing "1\x002": invalid syntax)"sv},

    {"9223372036854775808"sv,
     R"(accounts.parseDecimalInt: parsing "9223372036854775808": value out of range)"sv},
    {"-9223372036854775809"sv,
     R"(accounts.parseDecimalInt: parsing "-9223372036854775809": value out of range)"sv},
    {"99999999999999999999"sv,
     R"(accounts.parseDecimalInt: parsing "99999999999999999999": value out of range)"sv},
    // The form is judged before the size.
    {"99999999999999999999x"sv,
     R"(accounts.parseDecimalInt: parsing "99999999999999999999x": invalid syntax)"sv},
};

TEST(ParseDecimalInt, AcceptsSignedDecimalsAndNamesEveryRefusal) {
  for (const Case& c : kCases) {
    const Result<std::int64_t> parsed = parseDecimalInt(c.text);
    if (const auto* value = std::get_if<std::int64_t>(&c.outcome)) {
      // An ASSERT leaves the test at the first wrong kind of outcome, so the value below is read
      // only when there is one.
      ASSERT_TRUE(parsed.has_value()) << quote(c.text) << ": " << errorText(parsed);
      EXPECT_EQ(*parsed, *value) << quote(c.text);
    } else {
      // The streamed value is evaluated only when the assertion fails, which is when parsed holds
      // one.
      ASSERT_FALSE(parsed.has_value()) << quote(c.text) << " gave " << *parsed;
      EXPECT_EQ(errorText(parsed), std::get<std::string_view>(c.outcome));
    }
  }
}

}  // namespace
}  // namespace fshelper
