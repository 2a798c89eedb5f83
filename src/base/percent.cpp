/*
 * Decodes in two steps: escapes become raw bytes first, and only the whole result is read as
 * UTF-8, because one character may span several escapes, as in "%C3%A9".
 */
#include "base/percent.h"

#include <cstdint>
#include <optional>

#include "base/utf8.h"

namespace morva::percent {
namespace {

std::optional<std::uint8_t> hex_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
  return std::nullopt;
}

std::string unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const auto hi = hex_value(text[i + 1]);
      const auto lo = hex_value(text[i + 2]);
      if (hi && lo) {
        out += static_cast<char>((*hi << 4) | *lo);
        // Together with the loop's step this passes the whole escape. Decoded bytes are not
        // examined again, so "%2541" gives "%41".
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

}  // namespace

std::string decode(std::string_view text) { return utf8::lossy(unescape(text)); }

}  // namespace morva::percent
