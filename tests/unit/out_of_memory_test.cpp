// The end of a run for lack of memory: the report that is written without
// allocating, and the handler that writes it.
#include "out_of_memory.h"

#include <gtest/gtest.h>
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#endif

#include <cstddef>
#include <new>
#include <string>
#include <string_view>

#include "failure_dump.h"
#include "text/chunked_text.h"
#include "text/quote.h"

namespace fshelper {
namespace {

std::string sunk;
int sinks = 0;

void collect(std::string_view bytes) {
  sunk.append(bytes);
  ++sinks;
}

// Built through a buffer of a few bytes, the dump reads as it does when
// built in a std::string, and leaves in pieces no larger than the buffer.
TEST(ChunkedText, GivesTheTextOfAStringInPieces) {
  const std::string_view arguments[] = {"-dirPath", "/a\tb\n\xff\xe2\x80\xa8\"\\", "",
                                        std::string_view("x\0y", 3)};
  const std::string longArgument(300, 'z');
  const std::string_view longOne[] = {longArgument};
  struct Case {
    std::string_view commandStr;
    std::span<const std::string_view> arguments;
  };
  for (const Case& c : {Case{"fs.usage", arguments}, Case{"", {}}, Case{"fs.\x01", longOne}}) {
    for (const std::size_t size : {std::size_t{1}, std::size_t{3}, std::size_t{64}}) {
      std::string expected;
      appendRunDump(expected, c.commandStr, c.arguments);
      sunk.clear();
      sinks = 0;
      char buffer[64];
      {
        ChunkedText text(std::span<char>(buffer, size), collect);
        appendRunDump(text, c.commandStr, c.arguments);
      }
      EXPECT_EQ(sunk, expected) << "buffer of " << size;
      EXPECT_EQ(sinks, static_cast<int>((expected.size() + size - 1) / size)) << "buffer of " << size;
    }
  }
}

char command[] = "fs.usage";
char flag[] = "-dirPath";
char path[] = "/tmp/\xff";
char program[] = "fshelper";
char* const argv[] = {program, command, flag, path};

const char* const kReport =
    "panic: cannot allocate memory\n\n"
    "command \"fs\\.usage\" failed\n"
    "arguments: \"-dirPath\" \"/tmp/\\\\xff\"\n";

TEST(OutOfMemoryDeathTest, TheInstalledHandlerEndsTheRunWithTheFailureLine) {
  EXPECT_EXIT(
      {
        endRunWhenMemoryRunsOut(argv);
        std::get_new_handler()();
      },
      ::testing::ExitedWithCode(2), kReport);
}

TEST(OutOfMemoryDeathTest, AFailedAllocationEndsTheRunWithTheFailureLine) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "AddressSanitizer's allocator reports a request it cannot serve and stops the process "
                  "itself; the test above covers the end in this build";
#endif
#ifdef RUNNING_ON_VALGRIND
  if (RUNNING_ON_VALGRIND) {
    GTEST_SKIP() << "valgrind's allocator ends the process where a request fails instead of letting it "
                    "throw; the test above covers the end under valgrind";
  }
#endif
  EXPECT_EXIT(
      {
        endRunWhenMemoryRunsOut(argv);
        // Far more than any machine has.
        static volatile std::size_t huge = std::size_t{1} << 50;
        std::string text(huge, 'x');
      },
      ::testing::ExitedWithCode(2), kReport);
}

}  // namespace
}  // namespace fshelper
