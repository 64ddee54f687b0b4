#include "text/quote.h"

#include <algorithm>
#include <cstddef>

#include "text/printable.h"
#include "text/utf8.h"

namespace fshelper {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Appends a backslash, the escape letter and value as `digits` lower-case hex digits.
template <class Text>
void appendHexEscape(Text& out, char letter, char32_t value, int digits) {
  out.push_back('\\');
  out.push_back(letter);
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(kHexDigits[(value >> shift) & 0xF]);
}

// The letter of the C escape for a control character, or 0 when it has none.
char controlEscapeLetter(char32_t codePoint) {
  switch (codePoint) {
    case '\a':
      return 'a';
    case '\b':
      return 'b';
    case '\f':
      return 'f';
    case '\n':
      return 'n';
    case '\r':
      return 'r';
    case '\t':
      return 't';
    case '\v':
      return 'v';
    default:
      return 0;
  }
}

// Bytes that stand for themselves, so a run of them can be copied in one append.
bool isPlainAscii(char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; }

template <class Text>
void appendCharacter(Text& out, std::string_view bytes, char32_t codePoint) {
  if (codePoint == '"' || codePoint == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(codePoint));
  } else if (isPrintable(codePoint)) {
    out.append(bytes);
  } else if (const char letter = controlEscapeLetter(codePoint); letter != 0) {
    out.push_back('\\');
    out.push_back(letter);
  } else if (codePoint < 0x20) {
    appendHexEscape(out, 'x', codePoint, 2);
  } else if (codePoint <= 0xFFFF) {
    appendHexEscape(out, 'u', codePoint, 4);
  } else {
    appendHexEscape(out, 'U', codePoint, 8);
  }
}

template <class Text>
void appendQuotedText(Text& out, std::string_view text) {
  out.push_back('"');
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t runEnd = pos;
    while (runEnd < text.size() && isPlainAscii(text[runEnd])) ++runEnd;
    if (runEnd > pos) {
      out.append(text.substr(pos, runEnd - pos));
      pos = runEnd;
      continue;
    }
    const utf8::Decoded decoded = utf8::decodeAt(text, pos);
    if (decoded.length == 0) {
      // Only this byte is escaped: the next one may well start a valid sequence.
      appendHexEscape(out, 'x', static_cast<unsigned char>(text[pos]), 2);
      ++pos;
      continue;
    }
    appendCharacter(out, text.substr(pos, decoded.length), decoded.codePoint);
    pos += decoded.length;
  }
  out.push_back('"');
}

}  // namespace

void appendQuoted(std::string& out, std::string_view text) {
  // One allocation covers the usual text with few escapes. Growing at least
  // geometrically keeps repeated calls on the same string amortised linear,
  // which a plain reserve of the exact size would not.
  const std::size_t needed = out.size() + text.size() + 2;
  if (needed > out.capacity()) out.reserve(std::max(needed, 2 * out.capacity()));
  appendQuotedText(out, text);
}

void appendQuoted(ChunkedText& out, std::string_view text) { appendQuotedText(out, text); }

}  // namespace fshelper
