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

struct Sequence {
  std::size_t length;  // of the well-formed sequence, or of the maximal subpart when ill-formed
  bool valid;
};

// The UTF-8 sequence that starts at `i` (Unicode table 3-7).
Sequence next_sequence(std::string_view s, std::size_t i) {
  const auto b = static_cast<std::uint8_t>(s[i]);
  if (b < 0x80) return {1, true};
  std::size_t need = 0;
  std::uint8_t lower = 0x80, upper = 0xBF;  // bounds of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2;
    if (b == 0xE0) lower = 0xA0;  // no overlong forms
    if (b == 0xED) upper = 0x9F;  // no surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3;
    if (b == 0xF0) lower = 0x90;
    if (b == 0xF4) upper = 0x8F;  // nothing above U+10FFFF
  } else {
    return {1, false};
  }
  std::size_t k = 1;
  for (; k <= need && i + k < s.size(); ++k) {
    const auto c = static_cast<std::uint8_t>(s[i + k]);
    if (c < (k == 1 ? lower : 0x80) || c > (k == 1 ? upper : 0xBF)) break;
  }
  return {k, k > need};
}

std::string to_utf8(std::string text) {
  std::size_t i = 0;
  // Most paths are plain ASCII or valid UTF-8: hand them back untouched.
  while (i < text.size()) {
    const Sequence seq = next_sequence(text, i);
    if (!seq.valid) break;
    i += seq.length;
  }
  if (i == text.size()) return text;

  std::string out(text, 0, i);
  out.reserve(text.size() + 8);
  while (i < text.size()) {
    const Sequence seq = next_sequence(text, i);
    if (seq.valid) {
      out.append(text, i, seq.length);
    } else {
      out += kReplacement;
    }
    i += seq.length;
  }
  return out;
}

}  // namespace

std::string decode(std::string_view text) { return to_utf8(unescape(text)); }

}  // namespace morva::percent
