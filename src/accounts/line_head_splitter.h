// Splits the account file's byte stream into lines, keeping of each line
// only its head: the part that the account rules can look at.
//
// The rules use the first six fields of a line, so everything past the
// sixth colon is dropped as it arrives; the white space that would be
// trimmed from the start is dropped too. A line of any length thus costs no
// more memory than its first six fields (plus, while leading white space is
// being dropped, at most one piece of input). Trimming at the end of the
// line could only ever shorten the dropped seventh field.
//
//   LineHeadSplitter lines;
//   while (!bytes.empty()) {
//     bytes.remove_prefix(lines.take(bytes));
//     if (lines.lineEnded()) { use(lines.head()); lines.nextLine(); }
//   }
//   if (lines.finish()) use(lines.head());
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace fshelper {

class LineHeadSplitter {
 public:
  // dropLeadingWhiteSpace: whether white space at the start of a line is
  // dropped as it arrives; readers with rules of their own for it keep it.
  explicit LineHeadSplitter(bool dropLeadingWhiteSpace = true)
      : dropLeading_(dropLeadingWhiteSpace), inLeadingWhiteSpace_(dropLeadingWhiteSpace) {}

  // Takes bytes from the front of bytes, up to and including the line feed
  // that ends the current line, and gives how many it took. Call only while
  // no ended line is waiting.
  std::size_t take(std::string_view bytes);

  // Whether the current line has ended; its head is then ready.
  bool lineEnded() const { return lineEnded_; }

  // The head of the ended line: without leading white space (unless it is
  // kept), without its line end (a carriage return before the line feed
  // included), and cut after the sixth colon.
  std::string_view head() const { return head_; }

  // Forgets the ended line and starts on the next.
  void nextLine();

  // Ends the input: a last line without a line feed is still a line. Gives
  // whether there is such a line, whose head is then ready.
  bool finish();

  // The bytes held for the current line.
  std::size_t heldBytes() const { return head_.size(); }

 private:
  void dropLeadingWhiteSpace();

  std::string head_;
  int colons_ = 0;
  bool dropLeading_;
  bool inLeadingWhiteSpace_;
  bool lineStarted_ = false;
  bool lineEnded_ = false;
};

}  // namespace fshelper
