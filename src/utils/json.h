// The JSON text of a result: compact, keys in declaration order, no
// whitespace, texts escaped so that any bytes are safe in any consumer
// (HTML-significant characters, JavaScript line separators and invalid
// UTF-8 included).
//
// A record takes part by declaring its members with their JSON keys:
//
//   struct UsageInfo {
//     uint64_t FreeSize;
//     uint64_t FullSize;
//     static constexpr auto kJsonMembers = std::make_tuple(
//         json::member("freeSize", &UsageInfo::FreeSize), json::member("fullSize", &UsageInfo::FullSize));
//   };
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace fshelper::json {

// A text being written. An append first makes sure of room for what it
// writes, then writes it with plain stores: a listing of thousands of
// entries is mostly short texts and punctuation, where a capacity check
// and a terminator per character would cost more than the characters.
// Room reserved but never written is never touched.
class Text {
 public:
  Text() = default;
  Text(Text&& other) noexcept
      : start_(std::move(other.start_)),
        end_(std::exchange(other.end_, nullptr)),
        limit_(std::exchange(other.limit_, nullptr)) {}
  Text& operator=(Text&& other) noexcept {
    start_ = std::move(other.start_);
    end_ = std::exchange(other.end_, nullptr);
    limit_ = std::exchange(other.limit_, nullptr);
    return *this;
  }
  Text(const Text&) = delete;
  Text& operator=(const Text&) = delete;

  // Room for at least bytes more, without moving what is written.
  void reserve(std::size_t bytes) {
    if (bytes > static_cast<std::size_t>(limit_ - end_)) grow(bytes);
  }

  // The place of the next bytes, with room for at least bytes there; the
  // caller writes them and then moves the end with endAt.
  char* room(std::size_t bytes) {
    reserve(bytes);
    return end_;
  }
  void endAt(char* end) { end_ = end; }

  void push(char c) {
    reserve(1);
    *end_++ = c;
  }
  void replaceLast(char c) { end_[-1] = c; }
  void clear() { end_ = start_.get(); }

  bool empty() const { return end_ == start_.get(); }
  std::string_view view() const { return {start_.get(), static_cast<std::size_t>(end_ - start_.get())}; }

 private:
  void grow(std::size_t bytes);

  std::unique_ptr<char[]> start_;
  char* end_ = nullptr;
  char* limit_ = nullptr;
};

template <class Record, class Field>
struct Member {
  std::string_view key;
  Field Record::*field;
};

namespace detail {
// Not usable in a constant expression: a key that would need escaping does
// not compile.
inline void keyNeedsEscaping() {}
}  // namespace detail

// Keys are written as they are, so they are plain printable ASCII without
// the characters that are escaped in texts.
template <class Record, class Field>
consteval Member<Record, Field> member(std::string_view key, Field Record::*field) {
  for (const char c : key) {
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&')
      detail::keyNeedsEscaping();
  }
  return {key, field};
}

template <class T>
concept Record = requires {
  T::kJsonMembers;
};

// A text as a JSON string, quotes included.
void appendString(Text& out, std::string_view text);
void appendUnsigned(Text& out, std::uint64_t value);

inline void appendValue(Text& out, std::uint64_t value) { appendUnsigned(out, value); }
inline void appendValue(Text& out, const std::string& value) { appendString(out, value); }
inline void appendValue(Text& out, std::string_view value) { appendString(out, value); }

template <Record T>
void appendValue(Text& out, const T& record);

template <class T>
void appendValue(Text& out, const std::vector<T>& list) {
  out.push('[');
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i != 0) out.push(',');
    appendValue(out, list[i]);
  }
  out.push(']');
}

// ,"key": (or {"key": for the first member) in one write.
inline void appendKey(Text& out, char before, std::string_view key) {
  char* to = out.room(key.size() + 4);
  *to++ = before;
  *to++ = '"';
  std::memcpy(to, key.data(), key.size());
  to += key.size();
  *to++ = '"';
  *to++ = ':';
  out.endAt(to);
}

template <Record T>
void appendValue(Text& out, const T& record) {
  char before = '{';
  std::apply(
      [&](const auto&... members) {
        ((appendKey(out, before, members.key), before = ',', appendValue(out, record.*(members.field))), ...);
      },
      T::kJsonMembers);
  out.push('}');
}

// A list written element by element, for a result gathered one element at
// a time that should not be held twice, as records and as text. The text is
// complete after every append; a list never started is null. A long list
// can be written in parts: the text so far but for its closing bracket,
// which the next element replaces, goes out and is dropped.
class ListText {
 public:
  void reserve(std::size_t bytes) { text_.reserve(bytes); }

  template <class T>
  void append(const T& element) {
    if (started_) {
      text_.replaceLast(',');
    } else {
      text_.push('[');
      started_ = true;
    }
    appendValue(text_, element);
    text_.push(']');
  }

  // The text not yet dropped, closed.
  std::string_view text() const { return started_ ? text_.view() : std::string_view("null"); }

  // The text not yet dropped but for the closing bracket.
  std::string_view openPart() const {
    const std::string_view text = text_.view();
    return text.substr(0, text.empty() ? 0 : text.size() - 1);
  }
  void dropOpenPart() {
    if (!started_) return;
    text_.clear();
    text_.push(']');
  }

 private:
  Text text_;
  bool started_ = false;
};

template <class T>
Text toText(const T& data) {
  Text text;
  appendValue(text, data);
  return text;
}

template <class T>
std::string serialize(const T& data) {
  return std::string(toText(data).view());
}

}  // namespace fshelper::json
