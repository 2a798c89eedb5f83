#include "base/log.h"

#include <cerrno>
#include <string>

#include <unistd.h>

#include "base/utf8.h"

namespace morva::base {

namespace {

// "\xNN" for a byte; "\u{NN}" (as many digits as the value needs, at least two) for a character.
void append_hex(std::string& out, unsigned value, bool character = false) {
  constexpr char kHex[] = "0123456789ABCDEF";
  out.append(character ? "\\u{" : "\\x");
  int shift = 4;
  while (shift < 28 && (value >> (shift + 4)) != 0) shift += 4;
  for (; shift >= 0; shift -= 4) out.push_back(kHex[(value >> shift) & 0xF]);
  if (character) out.push_back('}');
}

}  // namespace

std::string escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    const char32_t c = utf8::next(text, i);
    const std::string_view bytes = text.substr(start, i - start);
    if (c == utf8::kReplacement && bytes != "\xEF\xBF\xBD") {
      for (unsigned char b : bytes) append_hex(out, b);
    } else if (c == '\\') {
      out.append("\\\\");
    } else if (c == '\n') {
      out.append("\\n");
    } else if (c == '\r') {
      out.append("\\r");
    } else if (c == '\t') {
      out.append("\\t");
    } else if (c < 0x20 || c == 0x7F) {
      append_hex(out, static_cast<unsigned>(c));
    } else if (utf8::is_control(c) || c == 0x2028 || c == 0x2029 || utf8::is_bidi_control(c)) {
      append_hex(out, static_cast<unsigned>(c), true);
    } else {
      out.append(bytes);
    }
  }
  return out;
}

void diag(std::string_view prefix, std::string_view message) {
  const std::string text = escaped(message);
  std::string line;
  line.reserve(prefix.size() + text.size() + 2);
  line.append(prefix).append(" ").append(text).append("\n");
  // One write keeps concurrent lines whole; a short write or a closed stderr is not worth
  // more than that to a diagnostic.
  while (::write(STDERR_FILENO, line.data(), line.size()) < 0 && errno == EINTR) {
  }
}

}  // namespace morva::base
