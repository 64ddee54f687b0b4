// fs.disks over mount tables a careless or hostile system may hold: every
// byte value in mount points and sources, ten thousand mounts with odd
// names, and a reader that takes the result one byte at a time.
//
// The mounts are made in the test process's own private mount namespace, so
// that every run and the oracle's reading see one and the same table.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "mount_oracle.h"
#include "support.h"

namespace fshelper::e2e {
namespace {

// fs.disks must print what the oracle reads from this namespace's table.
void expectOracleListing(const Outcome& outcome, const std::string& stablePrefix) {
  EXPECT_EQ(outcome.setupError, "");
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.err, "");
  EXPECT_TRUE(matchesListing(expectedListing(readMountFacts(gatherMountFacts()), stablePrefix), outcome.out));
}

TEST(HostileMounts, EveryByteInMountPointsAndSources) {
  ScratchMounts mounts("every byte");
  if (!mounts.problem().empty()) GTEST_SKIP() << mounts.problem();
  std::string all;
  for (int byte = 1; byte <= 0xFF; ++byte) {
    const std::string one(1, static_cast<char>(byte));
    all += one;
    // The source, unlike the mount point, may hold a slash.
    const std::string dir = mounts / (byte == '/' ? "slash" : "m" + one + "z");
    ASSERT_EQ(mountTmpfs(dir, "s" + one + "z", "size=4k"), "") << byte;
  }
  std::string allButSlash = all;
  allButSlash.erase(allButSlash.find('/'), 1);
  ASSERT_EQ(mountTmpfs(mounts / allButSlash, all, "size=4k"), "");
  expectOracleListing(run({"fs.disks"}), mounts.base());
}

// Ten thousand bind mounts of one directory, each on a directory with an
// odd name below a long one: over two mebibytes of output.
constexpr int kMounts = 10'000;

std::string longDirectory() { return "long-a\xff<b&c>\"\\ \t\xc3\xa9\xe2\x80\xa8\x01#-directory"; }

std::string oddName(int k) {
  static const char* const kSuffixes[] = {
      "", " ", "\n", "\\", "\xff\xfe", "\xc3\xa9", "\xe2\x80\xa9", "<&>", "\t", "\x7f", "\xed\xa0\x80", "#"};
  char number[8];
  std::snprintf(number, sizeof number, "%05d", k);
  const int byte = 1 + k % 0xFF;
  return number + (byte == '/' ? std::string("-") : std::string(1, static_cast<char>(byte))) +
         kSuffixes[k % std::size(kSuffixes)];
}

class TenThousandMounts : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const auto start = std::chrono::steady_clock::now();
    mounts_ = new ScratchMounts("src \xff\n<&>");
    if (!mounts_->problem().empty()) return;
    const std::string source = *mounts_ / "source";
    const std::string parent = *mounts_ / longDirectory();
    std::string& problem = problem_;
    problem = makeDir(source);
    if (problem.empty()) problem = makeDir(parent);
    for (int k = 0; k < kMounts && problem.empty(); ++k) {
      const std::string target = parent + "/" + oddName(k);
      problem = makeDir(target);
      if (problem.empty() && mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
        problem = errnoText("bind " + std::to_string(k));
    }
    std::printf("%d bind mounts made in %lld ms\n", kMounts,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - start)
                                           .count()));
  }
  static void TearDownTestSuite() {
    delete mounts_;
    mounts_ = nullptr;
  }

  void SetUp() override {
    if (!mounts_->problem().empty()) GTEST_SKIP() << mounts_->problem();
    ASSERT_EQ(problem_, "");
  }

  static ScratchMounts* mounts_;
  static std::string problem_;
};

ScratchMounts* TenThousandMounts::mounts_ = nullptr;
std::string TenThousandMounts::problem_;

TEST_F(TenThousandMounts, ListedAsTheTableHasThem) {
  const Outcome outcome = run({"fs.disks"});
  expectOracleListing(outcome, mounts_->base());
  std::printf("output of %zu bytes\n", outcome.out.size());
}

// The listing with every free size blanked. A quote inside a name is
// escaped, so the key cannot occur in one.
std::string withoutFreeSizes(const std::string& listing) {
  constexpr std::string_view kKey = R"("freeSize":)";
  std::string blanked;
  std::size_t from = 0;
  for (std::size_t at; (at = listing.find(kKey, from)) != std::string::npos;) {
    blanked.append(listing, from, at + kKey.size() - from).push_back('*');
    from = std::min(listing.find_first_not_of("0123456789", at + kKey.size()), listing.size());
  }
  return blanked.append(listing, from);
}

// Runs in the child: stdout becomes a pipe whose only reader, a process of
// its own, takes one byte per read and pauses now and then; it passes what
// it got on to the test's pipe at the end.
std::string slowReaderOnStdout(bool nonBlocking) {
  int relay[2];
  if (pipe2(relay, O_CLOEXEC) != 0) return errnoText("pipe");
  const pid_t reader = fork();
  if (reader < 0) return errnoText("fork");
  if (reader == 0) {
    close(relay[1]);
    std::string got;
    char byte;
    while (read(relay[0], &byte, 1) == 1) {
      got.push_back(byte);
      if (got.size() % (256 * 1024) == 0) usleep(2000);
    }
    for (std::size_t done = 0; done < got.size();) {
      const ssize_t n = write(1, got.data() + done, got.size() - done);
      if (n <= 0) _exit(1);
      done += static_cast<std::size_t>(n);
    }
    _exit(0);
  }
  if (dup2(relay[1], 1) != 1) return errnoText("dup2");
  if (nonBlocking && fcntl(1, F_SETFL, fcntl(1, F_GETFL) | O_NONBLOCK) != 0) return errnoText("O_NONBLOCK");
  return {};
}

// What a slow reader on stdout gets must be identical to a normal run's,
// but for the free sizes of the machine's own file systems, which others
// write to; those of the test's mounts are pinned by the oracle.
void expectWholeListingForSlowReader(bool nonBlocking, const std::string& stablePrefix) {
  const Outcome normal = run({"fs.disks"});
  ASSERT_EQ(normal.status, 0);
  ASSERT_GT(normal.out.size(), 2u << 20);
  RunOptions options;
  options.setup = [nonBlocking] { return slowReaderOnStdout(nonBlocking); };
  const auto start = std::chrono::steady_clock::now();
  const Outcome slow = run({"fs.disks"}, options);
  std::printf("%zu bytes in %lld ms\n", slow.out.size(),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - start)
                                         .count()));
  expectOracleListing(slow, stablePrefix);
  EXPECT_TRUE(slow.out == normal.out || withoutFreeSizes(slow.out) == withoutFreeSizes(normal.out))
      << slow.out.size() << " bytes, the normal run " << normal.out.size();
}

TEST_F(TenThousandMounts, SlowReaderGetsTheWholeListing) {
  expectWholeListingForSlowReader(false, mounts_->base());
}

// A caller may hand over its pipe in non-blocking mode.
TEST_F(TenThousandMounts, SlowReaderOfANonBlockingPipeGetsTheWholeListing) {
  expectWholeListingForSlowReader(true, mounts_->base());
}

}  // namespace
}  // namespace fshelper::e2e
