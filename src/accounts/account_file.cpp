/*
 * Reads a file in fixed pieces, feeds them to a splitter that keeps its state between reads, and
 * returns the first account that matchAccountLine finds in a completed line.
 */
#include "accounts/account_file.h"

#include <array>

#include "accounts/account_line.h"
#include "accounts/line_head_splitter.h"
#include "errors/path_op_error.h"
#include "platform/files.h"

namespace fshelper {

namespace {

constexpr std::size_t kPieceSize = std::size_t{16} * 1024;

}  // namespace

Result<std::optional<UserAccount>> searchAccountFile(std::string_view path, int fieldNumber,
                                                     std::string_view text) {
  Result<sys::ReadOnlyFile> file = sys::ReadOnlyFile::open(path);
  if (!file) return fail(PathOpError::make("open", path, file.error()));

  std::array<char, kPieceSize> buffer;
  LineHeadSplitter lines;
  for (;;) {
    const Result<std::size_t> count = file->readSome(buffer);
    if (!count) return fail(PathOpError::make("read", path, count.error()));
    if (*count == 0) break;
    std::string_view piece(buffer.data(), *count);
    while (!piece.empty()) {
      // A piece may hold several lines or part of one; a line still open when the piece is used up
      // goes on with the next read.
      piece.remove_prefix(lines.take(piece));
      if (!lines.lineEnded()) continue;
      if (auto account = matchAccountLine(lines.head(), fieldNumber, text)) return account;
      lines.nextLine();
    }
  }
  // A last line without a line feed does not end inside the loop, so it is matched here.
  if (lines.finish()) return matchAccountLine(lines.head(), fieldNumber, text);
  return std::nullopt;
}

}  // namespace fshelper
