// The pure parts of directory provisioning, and the ownership change on
// what is not a directory.
#include "fs/ensure.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "fs/utils/access_unix.h"

namespace fshelper {
namespace {

using namespace std::string_view_literals;

TEST(ParentToCreate, ScansBackOverTrailingSlashesAndTheLastElement) {
  struct Case {
    std::string_view path;
    std::optional<std::string_view> parent;
  };
  constexpr Case kCases[] = {
      {""sv, std::nullopt},
      {"a"sv, std::nullopt},
      {"a/"sv, std::nullopt},
      {"a///"sv, std::nullopt},
      {"/"sv, std::nullopt},
      {"///"sv, std::nullopt},
      {"/a"sv, std::nullopt},
      {"/a/"sv, std::nullopt},
      {"a/b"sv, "a"sv},
      {"a/b/"sv, "a"sv},
      {"a/b///"sv, "a"sv},
      {"a/b/c"sv, "a/b"sv},
      {"/a/b"sv, "/a"sv},
      // Only the one slash before the last element is dropped.
      {"a//b"sv, "a/"sv},
      {"a///b//"sv, "a//"sv},
      {"//a"sv, "/"sv},
      {"a/./b"sv, "a/."sv},
      {"../x"sv, ".."sv},
  };
  for (const Case& c : kCases) EXPECT_EQ(parentToCreate(c.path), c.parent) << "\"" << c.path << "\"";
}

TEST(SystemUserId, KeepsEveryIdThatHasA32BitForm) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::int64_t uid;
    std::optional<std::uint32_t> id;
  };
  constexpr Case kCases[] = {
      {0, 0u},
      {1001, 1001u},
      {-2, 4294967294u},
      {4294967294, 4294967294u},
      {-2147483648, 2147483648u},
      // "Leave the owner alone" to the system, and ids without a 32-bit form.
      {-1, std::nullopt},
      {4294967295, std::nullopt},
      {4294967296, std::nullopt},
      {-2147483649, std::nullopt},
      {kMin, std::nullopt},
      {kMax, std::nullopt},
  };
  for (const Case& c : kCases) EXPECT_EQ(systemUserId(c.uid), c.id) << c.uid;
}

}  // namespace
}  // namespace fshelper
