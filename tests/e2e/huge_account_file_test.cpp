// Account files far beyond any real one: a line of a gibibyte, whose
// reading must stay within a few mebibytes, and a million lines.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "scratch_dir.h"
#include "scratch_namespace.h"

namespace fshelper::e2e {
namespace {

using HugeAccountFile = ScratchNamespaceTest;

constexpr off_t kGibibyte = off_t{1} << 30;

// The fixture with one more account first, whose login shell is a gibibyte
// of NUL bytes. The file is sparse and lives on tmpfs, so neither writing
// nor reading it costs memory or disk.
std::string writeGibibyteLineFile(const std::string& file) {
  const std::string head = "huge:x:7:7:Huge:/home/huge:";
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return "open " + file;
  const std::string tail = std::string("\n") + kFixturePasswd;
  const bool written = write(fd, head.data(), head.size()) == static_cast<ssize_t>(head.size()) &&
                       pwrite(fd, tail.data(), tail.size(), kGibibyte + static_cast<off_t>(head.size())) ==
                           static_cast<ssize_t>(tail.size());
  close(fd);
  return written ? "" : "write " + file;
}

TEST_F(HugeAccountFile, GibibyteLineIsStreamedInLittleMemory) {
  const std::string file = path("passwd-huge");
  ASSERT_EQ(writeGibibyteLineFile(file), "");
  // The same lookup with the small fixture: what the process needs anyway.
  const Outcome small = ensure({"-path", path("small"), "-username", "bob"});
  expectSuccess(small);

  // Both searches, by root's id and by bob's name, read past the huge line.
  const auto start = std::chrono::steady_clock::now();
  const Outcome huge = ensure({"-path", path("huge"), "-username", "bob"}, RunAs().accountsFrom(file));
  const long long ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  expectSuccess(huge);
  EXPECT_EQ(statusOf(path("huge")).st_uid, 1001u);
  std::printf("small file: peak %ld KiB; gibibyte line: peak %ld KiB, %lld ms\n", small.peakResidentKiB,
              huge.peakResidentKiB, ms);
  if (runsWrapped()) return;  // the peak would be the wrapper's
  EXPECT_LE(huge.peakResidentKiB, small.peakResidentKiB + 2048);
#ifndef __SANITIZE_ADDRESS__
  EXPECT_LE(huge.peakResidentKiB, 4096);
#endif
}

// Timings go to the log only: the machine is shared, so a bound on them
// would be a bound on the neighbours.
TEST_F(HugeAccountFile, MillionLinesBeforeTheAccount) {
  ScratchDir scratch;
  long long previousMs = 0;
  for (const int lines : {250'000, 1'000'000}) {
    const std::string file = scratch / ("passwd-" + std::to_string(lines));
    FILE* stream = std::fopen(file.c_str(), "w");
    ASSERT_NE(stream, nullptr);
    for (int id = 100000; id < 100000 + lines; ++id) {
      std::fprintf(stream, "u%d:x:%d:100:User %d,room:/home/u%d:/bin/sh\n", id, id, id, id);
    }
    std::fputs(kFixturePasswd, stream);
    ASSERT_EQ(std::fclose(stream), 0);

    const std::string dir = path("lines" + std::to_string(lines));
    const auto start = std::chrono::steady_clock::now();
    const Outcome outcome = ensure({"-path", dir, "-username", "bob"}, RunAs().accountsFrom(file));
    const long long ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count();
    expectSuccess(outcome);
    EXPECT_EQ(statusOf(dir).st_uid, 1001u);
    std::printf("%d lines read twice: %lld ms\n", lines, ms);
    if (previousMs > 0)
      std::printf("four times the lines took %.1f times as long\n", double(ms) / previousMs);
    previousMs = ms;
  }
}

}  // namespace
}  // namespace fshelper::e2e
