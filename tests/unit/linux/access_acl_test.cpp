// The access ACL as Linux stores it: who it lets write, within its mask.
#include "platform/linux/access_acl.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>

namespace fshelper::sys {
namespace {

// One entry takes 8 bytes in the attribute: 2 for the tag, 2 for the permissions, 4 for the id.
struct Entry {
  std::uint16_t tag;
  std::uint16_t permissions;
  std::uint32_t id;
};

// The attribute's bytes: version 2, then the entries, little-endian.
std::string attribute(std::initializer_list<Entry> entries, std::uint32_t version = 2) {
  std::string bytes;
  // Shifting puts the lowest byte first whatever the host's byte order: 4343 (0x10f7) in 4 bytes
  // becomes f7 10 00 00.
  const auto put = [&bytes](std::uint32_t value, int size) {
    for (int i = 0; i < size; ++i) bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
  };
  put(version, 4);
  for (const Entry& entry : entries) {
    put(entry.tag, 2);
    put(entry.permissions, 2);
    put(entry.id, 4);
  }
  return bytes;
}

constexpr std::uint16_t kOwner = 0x01, kUser = 0x02, kGroupObj = 0x04, kGroup = 0x08, kMask = 0x10,
                        kOther = 0x20;
// Fills the id of entries that name no particular user or group; here only kUser and kGroup
// entries carry a real one.
constexpr std::uint32_t kNoId = 0xffffffff;

TEST(AccessAcl, WritersWithinTheMask) {
  struct Case {
    const char* what;
    std::string bytes;
    std::optional<AccessAcl> acl;
  };
  // Write is permission bit 2. User 4444 has 5, without that bit, and is left out; group 5000 has
  // 6, and 6 & 7 keeps it. Under mask 5, user 4343's 7 becomes 5, so the result is an empty
  // AccessAcl, which is distinct from the nullopt that the base entries alone give.
  const Case cases[] = {
      {"only the three base entries",
       attribute({{kOwner, 7, kNoId}, {kGroupObj, 7, kNoId}, {kOther, 5, kNoId}}), std::nullopt},
      {"a named user and group that may write, and the owning group",
       attribute({{kOwner, 7, kNoId},
                  {kUser, 7, 4343},
                  {kUser, 5, 4444},
                  {kGroupObj, 7, kNoId},
                  {kGroup, 6, 5000},
                  {kMask, 7, kNoId},
                  {kOther, 5, kNoId}}),
       AccessAcl{.users = {4343}, .groups = {5000}, .owningGroup = true}},
      {"a mask without write bounds them all",
       attribute({{kOwner, 7, kNoId},
                  {kUser, 7, 4343},
                  {kGroupObj, 7, kNoId},
                  {kMask, 5, kNoId},
                  {kOther, 5, kNoId}}),
       AccessAcl{}},
  };
  for (const Case& c : cases) {
    const Result<std::optional<AccessAcl>> parsed = parseAccessAcl(c.bytes);
    ASSERT_TRUE(parsed) << c.what;
    EXPECT_EQ(*parsed, c.acl) << c.what;
  }
  // Too short for the 4-byte version, a version other than 2, and 13 bytes, where the last one is
  // no whole entry.
  for (const std::string& bad :
       {std::string("ab"), attribute({}, 1), attribute({{kOwner, 7, kNoId}}) + "x"}) {
    const Result<std::optional<AccessAcl>> parsed = parseAccessAcl(bad);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error()->text(), "invalid argument");
  }
}

}  // namespace
}  // namespace fshelper::sys
