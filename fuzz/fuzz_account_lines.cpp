// The account file read as a stream: feeding the bytes in pieces of any
// size through the line splitter finds the same accounts as applying the
// line rules to each whole line, and a line never costs more memory than
// its first six fields plus one piece of input.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "accounts/account_line.h"
#include "accounts/line_head_splitter.h"
#include "fuzz_check.h"

using fshelper::fuzz::check;

namespace {

using Matches = std::vector<std::optional<fshelper::UserAccount>>;

// The length of a line's first six fields with their colons, or the whole
// line when it has fewer.
std::size_t headLength(std::string_view line) {
  int colons = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == ':' && ++colons == 6) return i + 1;
  }
  return line.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first byte picks the field, the second the piece size.
  const int fieldNumber = data[0] % 2 == 0 ? fshelper::kLoginNameField : fshelper::kUserIdField;
  const std::size_t pieceSize = 1 + data[1] % 16;
  const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);
  // The text to match: the first field of the first line.
  const std::string_view wanted = text.substr(0, text.find_first_of(":\n"));
  const std::string_view match = fieldNumber == fshelper::kLoginNameField ? wanted : std::string_view("0");

  Matches expected;
  std::size_t longestHead = 0;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    const bool ended = end != std::string_view::npos;
    if (!ended) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (ended && line.ends_with('\r')) line.remove_suffix(1);
    expected.push_back(fshelper::matchAccountLine(line, fieldNumber, match));
    longestHead = std::max(longestHead, headLength(line));
    start = end + 1;
  }

  Matches streamed;
  fshelper::LineHeadSplitter lines;
  std::size_t mostHeld = 0;
  for (std::string_view rest = text; !rest.empty();) {
    const std::string_view piece = rest.substr(0, pieceSize);
    std::string_view unread = piece;
    while (!unread.empty()) {
      unread.remove_prefix(lines.take(unread));
      mostHeld = std::max(mostHeld, lines.heldBytes());
      if (lines.lineEnded()) {
        streamed.push_back(fshelper::matchAccountLine(lines.head(), fieldNumber, match));
        lines.nextLine();
      }
    }
    rest.remove_prefix(piece.size());
  }
  if (lines.finish()) streamed.push_back(fshelper::matchAccountLine(lines.head(), fieldNumber, match));

  check(streamed == expected, "streaming finds what whole lines find");
  check(mostHeld <= longestHead + pieceSize, "a line costs no more than its head and one piece");
  return 0;
}
