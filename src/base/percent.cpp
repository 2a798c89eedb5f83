#include "base/percent.h"

#include <cstdint>
#include <optional>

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
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence that starts at `i`, or 0 after appending one U+FFFD for
// the maximal subpart there (and then `skip` holds how many bytes that subpart took).
std::size_t well_formed_length(std::string_view s, std::size_t i, std::size_t& skip) {
  const auto b = static_cast<std::uint8_t>(s[i]);
  if (b < 0x80) return 1;
  std::size_t need = 0;
  std::uint8_t lower = 0x80, upper = 0xBF;  // bounds of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2;
    if (b == 0xE0) lower = 0xA0;
    if (b == 0xED) upper = 0x9F;  // no surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3;
    if (b == 0xF0) lower = 0x90;
    if (b == 0xF4) upper = 0x8F;  // nothing above U+10FFFF
  } else {
    skip = 1;
    return 0;
  }
  std::size_t k = 1;
  for (; k <= need; ++k) {
    if (i + k >= s.size()) break;
    const auto c = static_cast<std::uint8_t>(s[i + k]);
    const std::uint8_t lo = k == 1 ? lower : 0x80;
    const std::uint8_t hi = k == 1 ? upper : 0xBF;
    if (c < lo || c > hi) break;
  }
  if (k > need) return need + 1;
  skip = k;
  return 0;
}

std::string to_utf8(std::string text) {
  std::size_t i = 0;
  // Most paths are plain ASCII or valid UTF-8: hand them back untouched.
  for (std::size_t skip = 0; i < text.size();) {
    const std::size_t n = well_formed_length(text, i, skip);
    if (n == 0) break;
    i += n;
  }
  if (i == text.size()) return text;

  std::string out(text, 0, i);
  out.reserve(text.size() + 8);
  while (i < text.size()) {
    std::size_t skip = 0;
    const std::size_t n = well_formed_length(text, i, skip);
    if (n == 0) {
      out += kReplacement;
      i += skip;
    } else {
      out.append(text, i, n);
      i += n;
    }
  }
  return out;
}

}  // namespace

std::string decode(std::string_view text) { return to_utf8(unescape(text)); }

}  // namespace morva::percent
