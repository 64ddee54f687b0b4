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
#include "privileges.h"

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

// The directory is created before its owner changes; if the path is swapped
// for a file in between, the change must not reach that file.
TEST(GrantWriteAccess, RefusesWhatIsNoLongerADirectory) {
  FSHELPER_SKIP_IF(test::otherUsersMissing());
  const std::filesystem::path scratch =
      std::filesystem::temp_directory_path() / ("fshelper-grant-test-" + std::to_string(getpid()));
  std::filesystem::remove_all(scratch);
  std::filesystem::create_directories(scratch / "dir");
  { std::ofstream(scratch / "file") << "x"; }
  std::filesystem::create_symlink(scratch / "file", scratch / "linkToFile");
  std::filesystem::create_directory_symlink(scratch / "dir", scratch / "linkToDir");
  ASSERT_EQ(chown((scratch / "file").c_str(), 1, 1), 0);

  for (const char* name : {"file", "linkToFile"}) {
    const std::string path = scratch / name;
    const Result<void> granted = GrantWriteAccess(path, "root");
    ASSERT_FALSE(granted.has_value()) << name;
    EXPECT_EQ(granted.error()->text(), "chown " + path + ": not a directory");
  }
  struct stat status {};
  ASSERT_EQ(stat((scratch / "file").c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, 1u);
  EXPECT_TRUE(GrantWriteAccess((scratch / "linkToDir").string(), "root").has_value());
  std::filesystem::remove_all(scratch);
}

}  // namespace
}  // namespace fshelper
