// A text written out piece by piece through a fixed buffer, for the one
// place where nothing may be allocated: the report written when memory has
// run out. It offers the two appends that the report's builders use on a
// std::string as well.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <string_view>

namespace fshelper {

class ChunkedText {
 public:
  using Sink = void (*)(std::string_view);

  // Whenever buffer is full, its bytes go to sink.
  ChunkedText(std::span<char> buffer, Sink sink) : buffer_(buffer), sink_(sink) {}
  ChunkedText(const ChunkedText&) = delete;
  ChunkedText& operator=(const ChunkedText&) = delete;
  ~ChunkedText() { flush(); }

  ChunkedText& append(std::string_view text) {
    while (!text.empty()) {
      if (used_ == buffer_.size()) flush();
      const std::size_t count = std::min(text.size(), buffer_.size() - used_);
      text.copy(buffer_.data() + used_, count);
      used_ += count;
      text.remove_prefix(count);
    }
    return *this;
  }

  void push_back(char c) { append(std::string_view(&c, 1)); }

  // Hands what the buffer holds to the sink.
  void flush() {
    if (used_ != 0) sink_(std::string_view(buffer_.data(), used_));
    used_ = 0;
  }

 private:
  std::span<char> buffer_;
  Sink sink_;
  std::size_t used_ = 0;
};

}  // namespace fshelper
