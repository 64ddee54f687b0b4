// The JSON text of results, byte for byte.
#include "utils/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "fs/usage.h"

namespace fshelper {
namespace {

std::string jsonString(std::string_view text) {
  json::Text out;
  json::appendString(out, text);
  return std::string(out.view());
}

TEST(JsonString, Escaping) {
  struct Case {
    std::string_view input;
    std::string_view expected;
  };
  using namespace std::string_view_literals;
  const Case cases[] = {
      {"", R"("")"},
      {"/Volumes/x y", R"("/Volumes/x y")"},
      {"<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"\"\\/'", R"("\"\\/'")"},
      {"\n\r\t", R"("\n\r\t")"},
      {"\x1f\x7f", "\"\\u001f\x7f\""},
      {"\x08\x0c\x1b", R"("\u0008\u000c\u001b")"},
      {"\0x"sv, R"("\u0000x")"},
      {"\xc3\xa9", "\"\xc3\xa9\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"\xff", R"("\ufffd")"},
      {"\xc0\x80", R"("\ufffd\ufffd")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xe0\x9f\xbf", R"("\ufffd\ufffd\ufffd")"},
      {"\x80\xc3\xa9\xc3", "\"\\ufffd\xc3\xa9\\ufffd\""},
  };
  for (const Case& c : cases) EXPECT_EQ(jsonString(c.input), c.expected) << c.expected;
}

TEST(JsonValues, RecordsListsAndNumbers) {
  EXPECT_EQ(json::serialize(UsageInfo{.FreeSize = 1024, .FullSize = 4096}),
            R"({"freeSize":1024,"fullSize":4096})");
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(json::serialize(UsageInfo{.FreeSize = 0, .FullSize = kMax}),
            R"({"freeSize":0,"fullSize":18446744073709551615})");
  const std::vector<UsageInfo> two = {{1, 2}, {3, 4}};
  EXPECT_EQ(json::serialize(two), R"([{"freeSize":1,"fullSize":2},{"freeSize":3,"fullSize":4}])");
}

// A list written in parts, whenever its open part has grown past a size:
// the parts and the closed rest read as the whole list at any size, also
// when a part ends right after an element or holds a single one.
TEST(JsonList, PartsReadAsTheWholeList) {
  std::vector<UsageInfo> elements;
  for (std::uint64_t k = 0; k < 40; ++k) elements.push_back({k, k * 1000});
  for (const std::size_t partSize : {std::size_t{0}, std::size_t{1}, std::size_t{30}, std::size_t{100}}) {
    json::ListText list;
    std::string written;
    list.dropOpenPart();
    EXPECT_EQ(list.text(), "null");
    for (const UsageInfo& element : elements) {
      list.append(element);
      if (list.openPart().size() >= partSize) {
        written += list.openPart();
        list.dropOpenPart();
      }
    }
    EXPECT_EQ(written + std::string(list.text()), json::serialize(elements)) << partSize;
  }
}

}  // namespace
}  // namespace fshelper
