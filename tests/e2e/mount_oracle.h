// What fs.disks must print, worked out apart from the tool: the mount table
// read and decoded here, sizes from statvfs, and JSON text made by a writer
// of this file's own.
//
// The facts are gathered in the child that then runs fshelper, inside its
// mount namespace (gatherMountFacts), and turned into the expected text in
// the test (expectedListing).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fshelper::e2e {

struct OracleMount {
  std::string device;
  std::string mountPoint;
  std::string type;
  // The two option fields as the table has them.
  std::string mountOptions;
  std::string superOptions;
  // Whether statvfs answered for the mount point.
  bool sized = false;
  std::uint64_t freeSize = 0;
  std::uint64_t fullSize = 0;
};

// In the child: the raw /proc/self/mountinfo and the statvfs answer for
// each mount point, as one text.
std::string gatherMountFacts();

// In the test: the mounts of a text from gatherMountFacts, in table order.
std::vector<OracleMount> readMountFacts(const std::string& facts);

// The options text fs.disks gives for these option fields.
std::string expectedOptions(const OracleMount& mount);

// The text as a JSON string, quotes included.
std::string jsonString(std::string_view bytes);

// Marks a free size the test cannot know: that of a file system others
// write to while the test runs.
inline constexpr std::string_view kAnyFreeSize = R"("freeSize":*)";

// The whole fs.disks output for these mounts. Free sizes are exact for
// mount points under stablePrefix and kAnyFreeSize elsewhere.
std::string expectedListing(const std::vector<OracleMount>& mounts, const std::string& stablePrefix);

// Whether actual is expected, where kAnyFreeSize matches any free size.
::testing::AssertionResult matchesListing(const std::string& expected, const std::string& actual);

}  // namespace fshelper::e2e
