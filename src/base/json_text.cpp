/*
 * Appends a JSON string literal to a buffer. A table marks the bytes that need no change, so the
 * loop alternates between copying a run of them whole and handling one exception, either an ASCII
 * escape or one decoded UTF-8 sequence.
 */
#include "base/json_text.h"

#include <array>
#include <cstdint>

#include "base/utf8.h"

namespace morva::json_text {
namespace {

// Bytes copied as they stand: ASCII from the space on, other than '"' and '\' (DEL too, as
// the JSON serialiser leaves it).
constexpr std::array<bool, 256> kPlain = [] {
  // Entries from 0x80 on stay false, which sends every non-ASCII byte to the decoder.
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

void escape_ascii(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default:
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
  }
}

}  // namespace

void append_string(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    // The long runs that need nothing are copied whole.
    std::size_t run = i;
    while (run < text.size() && kPlain[static_cast<unsigned char>(text[run])]) ++run;
    out.append(text.data() + i, run - i);
    i = run;
    if (i == text.size()) break;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      escape_ascii(out, c);
      ++i;
      continue;
    }
    const std::size_t start = i;
    const char32_t cp = utf8::next(text, i);
    if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else if (cp == utf8::kReplacement && !(i - start == 3 && text.substr(start, 3) == "\xEF\xBF\xBD")) {
      utf8::append(out, utf8::kReplacement);
    } else {
      out.append(text.data() + start, i - start);
    }
  }
  out += '"';
}

}  // namespace morva::json_text
