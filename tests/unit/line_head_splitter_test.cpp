/*
 * Tests that LineHeadSplitter gives, for each line, its text up to and including the sixth colon,
 * wherever the input is cut into pieces. The caller hands take() a piece, drops the bytes it
 * reports as consumed and, once lineEnded() holds, reads head() and calls nextLine() before
 * feeding more. After the last piece, finish() tells whether an unterminated line remains.
 */
#include "accounts/line_head_splitter.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "text/quote.h"

namespace fshelper {
namespace {

using namespace std::string_view_literals;

// Feeds input in pieces of pieceSize bytes and collects the heads, quoted
// so that a failure shows every byte.
std::vector<std::string> headsOf(std::string_view input, std::size_t pieceSize) {
  std::vector<std::string> heads;
  LineHeadSplitter lines;
  for (std::size_t offset = 0; offset < input.size(); offset += pieceSize) {
    std::string_view piece = input.substr(offset, pieceSize);
    // One piece can end several lines, so what take() left unconsumed is fed again until the piece
    // is empty.
    while (!piece.empty()) {
      piece.remove_prefix(lines.take(piece));
      if (!lines.lineEnded()) continue;
      heads.push_back(quote(lines.head()));
      lines.nextLine();
    }
  }
  if (lines.finish()) heads.push_back(quote(lines.head()));
  return heads;
}

TEST(LineHeadSplitter, GivesTheSameHeadsWhereverThePiecesEnd) {
  // U+3000 and U+00A0 are cut by every small piece size somewhere.
  constexpr std::string_view kInput =
      "a:b\n"
      "  x:y\r\n"
      "\r\n"
      "\n"
      "1:2:3:4:5:6:7:8\n"
      "\xE3\x80\x80\xC2\xA0 lead:x\n"
      "\xFF a\n"
      "a:b:c:d:e:f\r\n"
      "a:b:c:d:e:f:\r\n"
      "mid\rdle\n"
      "   \xE3\x80\x80\xE3\x80"
      "last"sv;
  // Eight fields are cut after the sixth colon, "1:2:3:4:5:6:". A carriage return goes only before
  // the line feed, so "mid\rdle" keeps its own. In the last line the whole U+3000 is dropped, but
  // the two bytes of an unfinished one stay.
  const std::vector<std::string> expected = {
      R"("a:b")",      R"("x:y")",          R"("")",
      R"("")",         R"("1:2:3:4:5:6:")", R"("lead:x")",
      R"("\xff a")",   R"("a:b:c:d:e:f")",  R"("a:b:c:d:e:f:")",
      R"("mid\rdle")", R"("\xe3\x80last")",
  };
  for (std::size_t pieceSize = 1; pieceSize <= kInput.size(); ++pieceSize) {
    ASSERT_EQ(headsOf(kInput, pieceSize), expected) << "pieces of " << pieceSize;
  }
}

TEST(LineHeadSplitter, EndOfInputAfterALineFeedAddsNoLine) {
  EXPECT_EQ(headsOf("a\n", 1), std::vector<std::string>{R"("a")"});
  EXPECT_EQ(headsOf("", 1), std::vector<std::string>{});
}

TEST(LineHeadSplitter, HoldsNoMoreThanTheFirstSixFields) {
  constexpr std::string_view kHead = "login:x:1:2:Full Name:/home/login:";
  const std::string filler(64 * 1024, 'x');
  const std::string blanks(64 * 1024, ' ');
  constexpr std::size_t kShellPieces = 1024;  // 64 MiB of login shell
  constexpr std::size_t kBlankPieces = 64;

  LineHeadSplitter lines;
  std::size_t mostHeld = 0;
  // Returns at a line end and drops the rest of the piece, so a line feed must come last in what
  // it is given.
  const auto feed = [&](std::string_view piece) {
    while (!piece.empty()) {
      piece.remove_prefix(lines.take(piece));
      mostHeld = std::max(mostHeld, lines.heldBytes());
      if (lines.lineEnded()) return;
    }
  };
  feed(kHead);
  for (std::size_t i = 0; i < kShellPieces; ++i) feed(filler);
  feed("\n");
  ASSERT_TRUE(lines.lineEnded());
  EXPECT_EQ(lines.head(), kHead);
  // The peak is exactly the 34 bytes of kHead: nothing of the shell field is held, even between
  // calls.
  EXPECT_EQ(mostHeld, kHead.size());

  // Leading white space is dropped piece by piece.
  lines.nextLine();
  mostHeld = 0;
  for (std::size_t i = 0; i < kBlankPieces; ++i) feed(blanks);
  feed("next:x:1:2::/h:/bin/sh\n");
  ASSERT_TRUE(lines.lineEnded());
  EXPECT_EQ(lines.head(), "next:x:1:2::/h:");
  // 4 MiB of blanks went in; holding more than one 64 KiB piece would mean they pile up.
  EXPECT_LE(mostHeld, blanks.size());
}

}  // namespace
}  // namespace fshelper
