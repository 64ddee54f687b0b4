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

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace fshelper::json {

template <class Record, class Field>
struct Member {
  std::string_view key;
  Field Record::*field;
};

template <class Record, class Field>
constexpr Member<Record, Field> member(std::string_view key, Field Record::*field) {
  return {key, field};
}

template <class T>
concept Record = requires {
  T::kJsonMembers;
};

// A text as a JSON string, quotes included.
void appendString(std::string& out, std::string_view text);
void appendUnsigned(std::string& out, std::uint64_t value);

inline void appendValue(std::string& out, std::uint64_t value) { appendUnsigned(out, value); }
inline void appendValue(std::string& out, const std::string& value) { appendString(out, value); }
inline void appendValue(std::string& out, std::string_view value) { appendString(out, value); }

template <Record T>
void appendValue(std::string& out, const T& record);

template <class T>
void appendValue(std::string& out, const std::vector<T>& list) {
  out.push_back('[');
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i != 0) out.push_back(',');
    appendValue(out, list[i]);
  }
  out.push_back(']');
}

template <Record T>
void appendValue(std::string& out, const T& record) {
  out.push_back('{');
  bool first = true;
  std::apply(
      [&](const auto&... members) {
        ((out.append(first ? "" : ","), first = false, appendString(out, members.key), out.push_back(':'),
          appendValue(out, record.*(members.field))),
         ...);
      },
      T::kJsonMembers);
  out.push_back('}');
}

// A list written element by element, for a result gathered one element at
// a time that should not be held twice, as records and as text. The text is
// complete after every append; a list never started is null.
class ListText {
 public:
  void reserve(std::size_t bytes) { text_.reserve(bytes); }

  template <class T>
  void append(const T& element) {
    if (text_.empty()) {
      text_.push_back('[');
    } else {
      text_.back() = ',';
    }
    appendValue(text_, element);
    text_.push_back(']');
  }

  std::string_view text() const { return text_.empty() ? std::string_view("null") : std::string_view(text_); }

 private:
  std::string text_;
};

template <class T>
std::string serialize(const T& data) {
  std::string out;
  appendValue(out, data);
  return out;
}

}  // namespace fshelper::json
