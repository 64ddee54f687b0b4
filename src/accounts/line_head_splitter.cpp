#include "accounts/line_head_splitter.h"

#include "text/trim.h"
#include "text/utf8.h"

namespace fshelper {

namespace {

constexpr int kHeadColons = 6;
constexpr std::size_t kMaxSequenceLength = 4;

}  // namespace

std::size_t LineHeadSplitter::take(std::string_view bytes) {
  const std::size_t lineFeed = bytes.find('\n');
  const bool endsLine = lineFeed != std::string_view::npos;
  std::string_view piece = bytes.substr(0, lineFeed);
  const std::size_t taken = endsLine ? lineFeed + 1 : bytes.size();
  if (taken > 0) lineStarted_ = true;

  // Keep the piece up to and including the sixth colon of the line.
  while (colons_ < kHeadColons && !piece.empty()) {
    const std::size_t colon = piece.find(':');
    if (colon == std::string_view::npos) {
      head_.append(piece);
      break;
    }
    head_.append(piece.substr(0, colon + 1));
    piece.remove_prefix(colon + 1);
    ++colons_;
  }
  if (inLeadingWhiteSpace_) dropLeadingWhiteSpace();

  if (endsLine) {
    // Past the sixth colon the carriage return was never kept.
    if (colons_ < kHeadColons && !head_.empty() && head_.back() == '\r') head_.pop_back();
    lineEnded_ = true;
  }
  return taken;
}

void LineHeadSplitter::dropLeadingWhiteSpace() {
  head_.erase(0, leadingWhiteSpaceLength(head_));
  if (head_.empty()) return;
  // What is left starts with a character that is not white space, or with
  // bytes that do not decode. Fewer bytes than the longest sequence may be
  // a character cut by the end of the piece, to be decided by the next one.
  if (utf8::decodeAt(head_, 0).length > 0 || head_.size() >= kMaxSequenceLength) inLeadingWhiteSpace_ = false;
}

void LineHeadSplitter::nextLine() {
  head_.clear();
  colons_ = 0;
  inLeadingWhiteSpace_ = dropLeading_;
  lineStarted_ = false;
  lineEnded_ = false;
}

bool LineHeadSplitter::finish() {
  if (lineEnded_) return true;
  if (!lineStarted_) return false;
  lineEnded_ = true;
  return true;
}

}  // namespace fshelper
