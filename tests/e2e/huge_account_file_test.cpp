// Account files far beyond any real one: a line of a gibibyte, whose
// reading must stay within a few mebibytes, and a million lines.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "scratch_namespace.h"

namespace fshelper::e2e {
namespace {

using HugeAccountFile = ScratchNamespaceTest;

constexpr std::size_t kGibibyte = std::size_t{1} << 30;
constexpr auto kPatience = std::chrono::seconds(60);

// The resident memory high-water mark of a process in KiB, or -1.
long residentHighWaterKiB(pid_t pid) {
  std::FILE* status = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (status == nullptr) return -1;
  long kib = -1;
  for (char line[256]; kib < 0 && std::fgets(line, sizeof line, status) != nullptr;) {
    if (std::sscanf(line, "VmHWM: %ld kB", &kib) != 1) kib = -1;
  }
  std::fclose(status);
  return kib;
}

// Opens a FIFO for writing once a reader opens it, or gives -1.
int openWhenRead(const std::string& fifo) {
  const auto end = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < end) {
    const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) return fcntl(fd, F_SETFL, 0) == 0 ? fd : -1;
    if (errno != ENXIO) return -1;
    usleep(1000);
  }
  return -1;
}

// Whether a process has a descriptor of the file open.
bool holdsOpen(pid_t pid, const struct stat& file) {
  DIR* fds = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (fds == nullptr) return false;
  bool holds = false;
  while (const dirent* entry = readdir(fds)) {
    struct stat status {};
    holds |= fstatat(dirfd(fds), entry->d_name, &status, 0) == 0 && status.st_dev == file.st_dev &&
             status.st_ino == file.st_ino;
  }
  closedir(fds);
  return holds;
}

// Whether pid or a child of it (the run reads files in a helper process)
// holds the file open.
bool holdsOpenWithChildren(pid_t pid, const struct stat& file) {
  if (holdsOpen(pid, file)) return true;
  DIR* processes = opendir("/proc");
  if (processes == nullptr) return false;
  bool holds = false;
  const std::string parentLine = "PPid:\t" + std::to_string(pid) + "\n";
  while (const dirent* entry = readdir(processes)) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    std::ifstream status(std::string("/proc/") + entry->d_name + "/status");
    const std::string text((std::istreambuf_iterator<char>(status)), std::istreambuf_iterator<char>());
    if (text.find(parentLine) != std::string::npos) holds |= holdsOpen(std::stoi(entry->d_name), file);
  }
  closedir(processes);
  return holds;
}

bool writeAll(int fd, const char* bytes, std::size_t size) {
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = write(fd, bytes + done, size - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// An account file that is a FIFO, so that nothing is stored: a process of
// its own serves each opening with the fixture, led by an account whose
// login shell is a gibibyte of NUL bytes. Right after the gibibyte has gone
// into the pipe, while the reader still has the file open, it notes the
// reader's high-water mark of resident memory.
class GibibyteLineFeeder {
 public:
  GibibyteLineFeeder(const std::string& fifo, int openings) {
    if (pipe2(readerPid_, O_CLOEXEC) != 0 || pipe2(peaks_, O_CLOEXEC) != 0) return;
    feeder_ = fork();
    if (feeder_ == 0) feed(fifo, openings);
    close(peaks_[1]);
  }
  ~GibibyteLineFeeder() {
    if (feeder_ > 0) {
      kill(feeder_, SIGKILL);
      waitpid(feeder_, nullptr, 0);
    }
    for (int fd : {readerPid_[0], readerPid_[1], peaks_[0]}) close(fd);
  }
  GibibyteLineFeeder(const GibibyteLineFeeder&) = delete;
  GibibyteLineFeeder& operator=(const GibibyteLineFeeder&) = delete;

  // In the run's child, which keeps its process id through exec.
  std::string announceReader() const {
    const pid_t self = getpid();
    return write(readerPid_[1], &self, sizeof self) == sizeof self ? "" : "announce the reader";
  }

  // Once the run has ended: the high-water mark in KiB at each opening served.
  std::vector<long> peaksKiB() const {
    std::vector<long> peaks;
    for (long peak; read(peaks_[0], &peak, sizeof peak) == sizeof peak;) peaks.push_back(peak);
    return peaks;
  }

 private:
  [[noreturn]] void feed(const std::string& fifo, int openings) const {
    signal(SIGPIPE, SIG_IGN);  // the reader stops at the account it looks for
    pid_t reader = 0;
    pollfd announced{.fd = readerPid_[0], .events = POLLIN, .revents = 0};
    if (poll(&announced, 1, 60'000) != 1 || read(readerPid_[0], &reader, sizeof reader) != sizeof reader)
      _exit(1);
    struct stat fifoStatus {};
    if (stat(fifo.c_str(), &fifoStatus) != 0) _exit(1);
    const std::string head = "huge:x:7:7:Huge:/home/huge:";
    const std::string tail = std::string("\n") + kFixturePasswd;
    // The first search, by root's id, must read to the end of its opening:
    // a reader that stopped at a match before the writer closed could open
    // again while that writer is still there and be served the stale rest.
    // Without root's line it goes on to the end and takes its account from
    // USER and HOME instead.
    const std::string firstTail = "\n" + tail.substr(tail.find('\n', 1) + 1);
    static const std::vector<char> zeros(std::size_t{1} << 20);
    for (int opening = 0; opening < openings; ++opening) {
      // The reader may still hold the last opening; a writer that came now
      // would be taken for the end of that one.
      const auto end = std::chrono::steady_clock::now() + kPatience;
      while (holdsOpenWithChildren(reader, fifoStatus) && std::chrono::steady_clock::now() < end)
        usleep(1000);
      const int fd = openWhenRead(fifo);
      if (fd < 0 || !writeAll(fd, head.data(), head.size())) _exit(1);
      for (std::size_t sent = 0; sent < kGibibyte; sent += zeros.size()) {
        if (!writeAll(fd, zeros.data(), zeros.size())) _exit(1);
      }
      const long peak = residentHighWaterKiB(reader);
      const std::string& ending = opening == 0 ? firstTail : tail;
      (void)writeAll(fd, ending.data(), ending.size());
      close(fd);
      if (write(peaks_[1], &peak, sizeof peak) != sizeof peak) _exit(1);
    }
    _exit(0);
  }

  int readerPid_[2] = {-1, -1};
  int peaks_[2] = {-1, -1};
  pid_t feeder_ = -1;
};

TEST_F(HugeAccountFile, GibibyteLineIsStreamedInLittleMemory) {
  FSHELPER_SKIP_IF(test::otherUsersMissing());
  const std::string fifo = path("passwd-fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  // Both searches, by root's id and by bob's name, read past the huge line.
  const GibibyteLineFeeder feeder(fifo, 2);
  const auto start = std::chrono::steady_clock::now();
  const Outcome outcome = ensure({"-path", path("huge"), "-username", "bob"},
                                 RunAs().accountsFrom(fifo).then([&] { return feeder.announceReader(); }));
  const long long ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  expectSuccess(outcome);
  EXPECT_EQ(statusOf(path("huge")).st_uid, 1001u);
  const std::vector<long> peaks = feeder.peaksKiB();
  ASSERT_EQ(peaks.size(), 2u);
  std::printf("two gibibyte lines read in %lld ms; resident high-water mark after each: %ld and %ld KiB\n",
              ms, peaks[0], peaks[1]);
  if (runsWrapped()) return;  // the mark would be the wrapper's
#ifdef __SANITIZE_ADDRESS__
  // The sanitizer's own books; still far from the line's size.
  constexpr long kBoundKiB = 64 * 1024;
#else
  constexpr long kBoundKiB = 4 * 1024;
#endif
  for (const long peak : peaks) {
    EXPECT_GT(peak, 0);
    EXPECT_LT(peak, kBoundKiB);
  }
}

// Timings go to the log only: the machine is shared, so a bound on them
// would be a bound on the neighbours.
TEST_F(HugeAccountFile, MillionLinesBeforeTheAccount) {
  FSHELPER_SKIP_IF(test::otherUsersMissing());
  ScratchDir scratch;
  long long previousMs = 0;
  const int scale = runsSlowly() ? 10 : 1;
  for (const int lines : {250'000 / scale, 1'000'000 / scale}) {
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
