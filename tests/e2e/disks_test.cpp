// fs.disks in a private mount namespace, checked against an independent
// reading of that namespace's mount table and statvfs, both taken by the
// child right before it runs fshelper.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "child_channel.h"
#include "mount_oracle.h"
#include "support.h"

namespace fshelper::e2e {
namespace {

// Mount steps run in the child; they return what failed, or nothing.
using MountSteps = std::function<std::string()>;

std::string runSteps(std::initializer_list<std::function<std::string()>> steps) {
  for (const auto& step : steps) {
    if (std::string problem = step(); !problem.empty()) return problem;
  }
  return {};
}

// A tmpfs one mebibyte large and empty, as fs.disks shows it.
std::string emptyMebibyte(const std::string& deviceJson, const std::string& mountJson,
                          const std::string& opts = "rw") {
  return R"({"device":")" + deviceJson +
         R"(","freeSize":1048576,"fileSystem":"tmpfs","fullSize":1048576,"mount":")" + mountJson +
         R"(","advancedInfo":")" + opts + R"("})";
}

struct Listing {
  Outcome outcome;
  std::vector<OracleMount> table;
};

class DisksInNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!canUseMountNamespaces()) GTEST_SKIP() << test::mountNamespacesMissing();
    ASSERT_FALSE(base_.empty());
  }

  // Runs fshelper in a new private namespace in which a tmpfs covers base_
  // and steps have mounted more, with the table as the child saw it.
  Listing listDisks(const MountSteps& steps, const std::vector<std::string>& arguments) {
    ChildChannel channel;
    RunOptions options;
    options.setup = [&] {
      return runSteps({enterPrivateMountNamespace,
                       [&] { return mountTmpfs(base_, "fshelper-base", "size=1m"); }, steps,
                       [&] { return channel.send(gatherMountFacts()); }});
    };
    Outcome outcome = run(arguments, options);
    return Listing{.outcome = std::move(outcome), .table = readMountFacts(channel.received())};
  }

  // fs.disks, with and without -all, must print exactly what the table and
  // statvfs say. Gives the listing of the run without -all.
  Listing checkedListing(const MountSteps& steps) {
    Listing first;
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"fs.disks"}, std::vector<std::string>{"fs.disks", "-all"}}) {
      const Listing listing = listDisks(steps, arguments);
      const std::string label = arguments.back();
      EXPECT_EQ(listing.outcome.setupError, "") << label;
      EXPECT_EQ(listing.outcome.status, 0) << label;
      EXPECT_EQ(listing.outcome.err, "") << label;
      EXPECT_TRUE(matchesListing(expectedListing(listing.table, base_), listing.outcome.out)) << label;
      if (arguments.size() == 1) first = listing;
    }
    return first;
  }

  // Mounts made in the namespace vanish with it; the directory is the host's.
  const ScratchDir scratch_;
  const std::string& base_ = scratch_.path();
};

TEST_F(DisksInNamespace, OddNamesReachTheJsonAsTheirBytes) {
  struct Case {
    std::string name;  // used as the mount point's last component and as the source
    std::string json;
  };
  const std::vector<Case> cases = {
      {"sp ace<a&b>\"q\\b\tt\nn", R"(sp ace\u003ca\u0026b\u003e\"q\\b\tt\nn)"},
      {"\x1F\x7F\xC3\xA9\xE2\x80\xA8#", "\\u001f\x7F\xC3\xA9\\u2028#"},
      {"\xFF\xC0\x80\xE2\x82", R"(\ufffd\ufffd\ufffd\ufffd\ufffd)"},
  };
  const std::string out =
      checkedListing([&] {
        for (const Case& c : cases) {
          if (std::string problem = mountTmpfs(base_ + "/" + c.name, c.name); !problem.empty())
            return problem;
        }
        return mountTmpfs(base_ + "/empty source", "");
      }).outcome.out;
  for (const Case& c : cases) {
    EXPECT_NE(out.find(emptyMebibyte(c.json, base_ + "/" + c.json)), std::string::npos) << c.json;
  }
  EXPECT_NE(out.find(emptyMebibyte("", base_ + "/empty source")), std::string::npos);
}

TEST_F(DisksInNamespace, OptionsFromMountAndSuperBlock) {
  struct Case {
    std::string dir;
    unsigned long flags;
    std::string opts;
  };
  const std::vector<Case> cases = {
      {"plain", 0, "rw"},
      {"ro", MS_RDONLY, "ro"},
      {"nosuid-nodev", MS_NOSUID | MS_NODEV, "rw,nosuid,nodev"},
      {"noexec-noatime", MS_NOEXEC | MS_NOATIME, "rw,noexec,noatime"},
      {"sync", MS_SYNCHRONOUS, "rw,sync"},
      {"no-counterpart", MS_DIRSYNC | MS_NODIRATIME | MS_LAZYTIME | MS_NOSYMFOLLOW | MS_MANDLOCK, "rw"},
      {"all", MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC | MS_NOATIME | MS_SYNCHRONOUS,
       "ro,sync,noexec,nosuid,noatime,nodev"},
  };
  const std::string superOnly = base_ + "/ro-super";
  const Listing listing = checkedListing([&] {
    for (const Case& c : cases) {
      if (std::string problem = mountTmpfs(base_ + "/" + c.dir, c.dir, "size=1m", c.flags); !problem.empty())
        return problem;
    }
    // A read-write bind of a file system whose super block is then made
    // read-only: only the super options say ro.
    return runSteps({
        [&] { return mountTmpfs(superOnly + "-source", "ro-super"); },
        [&] { return makeDir(superOnly); },
        [&] {
          return mount((superOnly + "-source").c_str(), superOnly.c_str(), nullptr, MS_BIND, nullptr) == 0
                     ? ""
                     : errnoText("bind");
        },
        [&] {
          return mount(nullptr, (superOnly + "-source").c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) ==
                         0
                     ? ""
                     : errnoText("remount ro");
        },
    });
  });
  const std::string& out = listing.outcome.out;
  for (const Case& c : cases) {
    EXPECT_NE(out.find(R"("mount":")" + base_ + "/" + c.dir + R"(","advancedInfo":")" + c.opts + "\"}"),
              std::string::npos)
        << c.dir << " should read " << c.opts;
  }
  EXPECT_NE(out.find(emptyMebibyte("ro-super", superOnly, "ro")), std::string::npos);
  const auto bind = std::ranges::find(listing.table, superOnly, &OracleMount::mountPoint);
  ASSERT_NE(bind, listing.table.end());
  EXPECT_TRUE(bind->mountOptions.starts_with("rw,") && bind->superOptions.starts_with("ro,"))
      << bind->mountOptions << " - " << bind->superOptions;
}

TEST_F(DisksInNamespace, StackedBindAndHiddenMounts) {
  const std::string stack = base_ + "/stack";
  const std::string hidden = base_ + "/cover/inner";
  const std::string out = checkedListing([&] {
                            return runSteps({
                                [&] { return mountTmpfs(stack, "lower", "size=1m"); },
                                [&] { return mountTmpfs(stack, "upper", "size=2m"); },
                                [&] { return mountTmpfs(base_ + "/origin", "origin"); },
                                [&] { return makeDir(base_ + "/bound"); },
                                [&] {
                                  return mount((base_ + "/origin").c_str(), (base_ + "/bound").c_str(),
                                               nullptr, MS_BIND, nullptr) == 0
                                             ? ""
                                             : errnoText("bind");
                                },
                                // Covering the parent leaves the inner mount listed but unreachable.
                                [&] { return makeDir(base_ + "/cover"); },
                                [&] { return mountTmpfs(hidden, "hidden"); },
                                [&] { return mountTmpfs(base_ + "/cover", "cover"); },
                            });
                          }).outcome.out;
  // Both stacked mounts carry the sizes of the upper one, which the path reaches.
  const std::string twoMebibytes =
      R"(","freeSize":2097152,"fileSystem":"tmpfs","fullSize":2097152,"mount":")";
  const std::size_t lower =
      out.find(R"({"device":"lower)" + twoMebibytes + stack + R"(","advancedInfo":"rw"})");
  const std::size_t upper =
      out.find(R"({"device":"upper)" + twoMebibytes + stack + R"(","advancedInfo":"rw"})");
  EXPECT_NE(lower, std::string::npos);
  EXPECT_NE(upper, std::string::npos);
  EXPECT_LT(lower, upper);
  EXPECT_NE(out.find(emptyMebibyte("origin", base_ + "/bound")), std::string::npos);
  EXPECT_NE(out.find(R"({"device":"hidden","freeSize":0,"fileSystem":"tmpfs","fullSize":0,"mount":")" +
                     hidden + R"(","advancedInfo":"rw"})"),
            std::string::npos);
}

TEST_F(DisksInNamespace, ThousandMountsInTheKernelsOrder) {
  constexpr int kMounts = 1000;
  // Mounted in a scrambled order, so that neither name order nor its
  // reverse is the table's.
  std::vector<std::string> names;
  for (int k = 0; k < kMounts; ++k) {
    char name[8];
    std::snprintf(name, sizeof name, "%04d", (k * 389) % kMounts);
    names.emplace_back(name);
  }
  const std::string many = base_ + "/many";
  const Listing listing = checkedListing([&] {
    if (std::string problem = makeDir(many); !problem.empty()) return problem;
    for (const std::string& name : names) {
      if (std::string problem = mountTmpfs(many + "/" + name, "m" + name, "size=4k"); !problem.empty()) {
        return problem;
      }
    }
    return std::string();
  });
  const std::string& out = listing.outcome.out;
  std::size_t previous = 0;
  for (const std::string& name : names) {
    const std::size_t at = out.find(R"({"device":"m)" + name +
                                    R"(","freeSize":4096,"fileSystem":"tmpfs","fullSize":4096,"mount":")" +
                                    many + "/" + name + "\"");
    ASSERT_NE(at, std::string::npos) << name;
    ASSERT_GT(at, previous) << name << " is out of order";
    previous = at;
  }
}

// The process's own table replaced by another file: an empty one, and one
// whose reading fails (memory at address 0).
TEST_F(DisksInNamespace, EmptyOrUnreadableTable) {
  struct Case {
    std::string standIn;
    std::string out;
    std::string errStart;
    int status;
  };
  const Case cases[] = {
      {"/dev/null", "null", "", 0},
      {"/proc/self/mem", "", "panic: input/output error\n\ncommand \"fs.disks\" failed\n", 2},
  };
  for (const Case& c : cases) {
    RunOptions options;
    options.setup = [&] {
      return runSteps({enterPrivateMountNamespace, [&] {
                         // exec keeps the process id, so fshelper finds the stand-in.
                         return mount(c.standIn.c_str(), "/proc/self/mountinfo", nullptr, MS_BIND, nullptr) ==
                                        0
                                    ? ""
                                    : errnoText("bind over mountinfo");
                       }});
    };
    const Outcome outcome = run({"fs.disks"}, options);
    EXPECT_EQ(outcome.setupError, "") << c.standIn;
    EXPECT_EQ(outcome.out, c.out) << c.standIn;
    EXPECT_TRUE(c.errStart.empty() ? outcome.err.empty() : outcome.err.starts_with(c.errStart))
        << c.standIn << ": " << outcome.err;
    EXPECT_EQ(outcome.status, c.status) << c.standIn;
  }
}

}  // namespace
}  // namespace fshelper::e2e
