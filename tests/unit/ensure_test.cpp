// The pure parts of directory provisioning: the parent scan, the steps it
// makes of a path, and the ids the system takes.
#include "fs/ensure.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

TEST(ProvisioningSteps, CutThePathWhereTheParentScanCutsIt) {
  using Steps = std::vector<ProvisioningStep>;
  struct Case {
    std::string_view path;
    Steps steps;
  };
  const Case cases[] = {
      {"", Steps{{"", "", false}}},
      {"/", Steps{{"/", "", true}}},
      {"a", Steps{{"a", "a", false}}},
      {"/a/b", Steps{{"/a", "a", false}, {"/a/b", "b", false}}},
      // The slashes before a name stay with the step before it.
      {"a//b/", Steps{{"a/", "a", true}, {"a//b/", "b", true}}},
      {"//a", Steps{{"/", "", true}, {"//a", "a", false}}},
      {"x/../y/.",
       Steps{{"x", "x", false}, {"x/..", "..", false}, {"x/../y", "y", false}, {"x/../y/.", ".", false}}},
  };
  for (const Case& c : cases) EXPECT_EQ(provisioningSteps(c.path), c.steps) << "\"" << c.path << "\"";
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
