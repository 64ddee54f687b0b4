// fs.ensureDirWritable with every byte value in its path and user name:
// each reaches the system and the account file as it was given, and the
// failure line carries it unchanged.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "scratch_namespace.h"

namespace fshelper::e2e {
namespace {

using EveryByteName = ScratchNamespaceTest;

constexpr int kFirstUid = 20000;

// No name in the account file can hold these.
bool fitsTheAccountFile(const std::string& bytes) { return bytes.find_first_of(":\n") == std::string::npos; }

// All values 0x01-0xFF in order, less those in except.
std::string allBytes(const std::string& except = "") {
  std::string bytes;
  for (int byte = 1; byte <= 0xFF; ++byte) {
    if (except.find(static_cast<char>(byte)) == std::string::npos) bytes.push_back(static_cast<char>(byte));
  }
  return bytes;
}

// Every byte value once: each on its own, or, where runs are slow, eight
// in a row; those the account file cannot hold always on their own.
std::vector<std::string> byteGroups() {
  const std::size_t groupSize = runsSlowly() ? 8 : 1;
  std::vector<std::string> groups = {":", "\n"};
  const std::string rest = allBytes(":\n");
  for (std::size_t at = 0; at < rest.size(); at += groupSize) groups.push_back(rest.substr(at, groupSize));
  return groups;
}

TEST_F(EveryByteName, EachByteInThePathAndTheUserName) {
  FSHELPER_SKIP_IF(test::otherUsersMissing());
  // One account for each group of bytes: "u<bytes>z" with the uid 20000 + its index.
  const std::vector<std::string> groups = byteGroups();
  std::string accounts = kFixturePasswd;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    if (!fitsTheAccountFile(groups[i])) continue;
    accounts += "u" + groups[i] + "z:x:" + std::to_string(kFirstUid + i) + ":100::/home/u:/bin/sh\n";
  }
  const std::string accountFile = path("passwd-bytes");
  ASSERT_TRUE(writeFile(accountFile, accounts));

  for (std::size_t i = 0; i < groups.size(); ++i) {
    SCOPED_TRACE("group " + std::to_string(i) + " from byte " + std::to_string(uint8_t(groups[i][0])));
    // '/' cannot be part of a path element.
    std::string element = "d" + groups[i] + "z";
    std::erase(element, '/');
    const std::string dir = path(element);
    const std::string user = "u" + groups[i] + "z";
    const Outcome outcome = ensure({"-path", dir, "-username", user}, RunAs().accountsFrom(accountFile));
    if (fitsTheAccountFile(groups[i])) {
      expectSuccess(outcome);
      EXPECT_EQ(statusOf(dir).st_uid, static_cast<uid_t>(kFirstUid + i));
    } else {
      expectFailure(outcome, "user " + user + " not found. user: unknown user " + user);
      EXPECT_EQ(statusOf(dir).st_uid, 0u);
    }
  }
}

TEST_F(EveryByteName, AllBytesInOneNameReachTheFailureLine) {
  FSHELPER_SKIP_IF(test::otherUsersMissing());
  const std::string name = allBytes("/");
  ASSERT_EQ(name.size(), 254u);
  expectSuccess(ensure({"-path", path(name), "-username", "bob"}));
  EXPECT_EQ(statusOf(path(name)).st_uid, 1001u);

  const std::string readOnly = path("ro");
  ASSERT_EQ(mkdir(readOnly.c_str(), 0755), 0);
  ASSERT_EQ(mount("tmpfs", readOnly.c_str(), "tmpfs", MS_RDONLY, "size=16k"), 0);
  const std::string refused = readOnly + "/" + name;
  expectFailure(ensure({"-path", refused}),
                "can't create dir " + refused + ": mkdir " + refused + ": read-only file system");
  umount2(readOnly.c_str(), MNT_DETACH);

  const std::string user = allBytes();
  expectFailure(ensure({"-path", path("kept"), "-username", user}),
                "user " + user + " not found. user: unknown user " + user);
}

}  // namespace
}  // namespace fshelper::e2e
