// fs.ensureDirWritable with every byte value in its path and user name:
// each reaches the system and the account file as it was given, and the
// failure line carries it unchanged.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <string>

#include "scratch_dir.h"
#include "scratch_namespace.h"

namespace fshelper::e2e {
namespace {

using EveryByteName = ScratchNamespaceTest;

// Names that hold one byte value between two letters; '/' cannot be part of
// a path element, and no name in the account file may hold ':' or a line feed.
std::string withByte(char prefix, int byte) { return prefix + std::string(1, static_cast<char>(byte)) + "z"; }

constexpr int kFirstUid = 20000;

bool fitsTheAccountFile(int byte) { return byte != ':' && byte != '\n'; }

// All values 0x01-0xFF in order, less those in except.
std::string allBytes(const std::string& except = "") {
  std::string bytes;
  for (int byte = 1; byte <= 0xFF; ++byte) {
    if (except.find(static_cast<char>(byte)) == std::string::npos) bytes.push_back(static_cast<char>(byte));
  }
  return bytes;
}

TEST_F(EveryByteName, EachByteInThePathAndTheUserName) {
  // One account per byte value: "u<byte>z" with the uid 20000 + the value.
  std::string accounts = kFixturePasswd;
  for (int byte = 1; byte <= 0xFF; ++byte) {
    if (!fitsTheAccountFile(byte)) continue;
    accounts += withByte('u', byte) + ":x:" + std::to_string(kFirstUid + byte) + ":100::/home/u:/bin/sh\n";
  }
  const std::string accountFile = path("passwd-bytes");
  ASSERT_TRUE(writeFile(accountFile, accounts));

  for (int byte = 1; byte <= 0xFF; ++byte) {
    SCOPED_TRACE("byte " + std::to_string(byte));
    const std::string dir = path(byte == '/' ? "slash" : withByte('d', byte));
    const std::string user = withByte('u', byte);
    const Outcome outcome = ensure({"-path", dir, "-username", user}, RunAs().accountsFrom(accountFile));
    if (fitsTheAccountFile(byte)) {
      expectSuccess(outcome);
      EXPECT_EQ(statusOf(dir).st_uid, static_cast<uid_t>(kFirstUid + byte));
    } else {
      expectFailure(outcome, "user " + user + " not found. user: unknown user " + user);
      EXPECT_EQ(statusOf(dir).st_uid, 0u);
    }
  }
}

TEST_F(EveryByteName, AllBytesInOneNameReachTheFailureLine) {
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
