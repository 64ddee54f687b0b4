/*
 * Checks how text is taken from a fixed-size field: leading NULs are skipped, and the text ends at
 * the next NUL or at the field's end.
 */
#include "platform/bsd/field_text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace fshelper::sys {
namespace {

TEST(FieldText, CutsAtTheFirstNulAfterLeadingNuls) {
  struct Case {
    std::string field;
    std::string_view text;
  };
  const std::string full(1024, 'a');
  // The explicit lengths keep the embedded NULs, at which std::string would otherwise stop.
  const Case cases[] = {
      {std::string("apfs\0\0\0\0\0\0\0\0\0\0\0\0", 16), "apfs"},
      {std::string("\0\0/dev/disk1\0old", 16), "/dev/disk1"},
      {std::string("a\0b", 3), "a"},
      {std::string(16, '\0'), ""},
      {"", ""},
      {full, full},
      {std::string("\xFF\xC0\x80\0", 4), "\xFF\xC0\x80"},
  };
  for (const Case& c : cases) EXPECT_EQ(fieldText(c.field), c.text) << c.field.size() << " bytes";
}

}  // namespace
}  // namespace fshelper::sys
