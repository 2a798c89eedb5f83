#include "base/utf8.h"

#include <algorithm>
#include <cstdint>

namespace morva::utf8 {
namespace {

struct Sequence {
  std::size_t length;  // of the well-formed sequence, or of the maximal subpart when ill-formed
  bool valid;
};

// The UTF-8 sequence that starts at `i` (Unicode table 3-7).
Sequence sequence_at(std::string_view s, std::size_t i) {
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

constexpr std::string_view kReplacementText = "\xEF\xBF\xBD";

}  // namespace

char32_t next(std::string_view text, std::size_t& i) {
  const Sequence seq = sequence_at(text, i);
  const auto lead = static_cast<std::uint8_t>(text[i]);
  const std::size_t start = i;
  i += seq.length;
  if (!seq.valid) return kReplacement;
  if (seq.length == 1) return lead;
  char32_t c = lead & (0x7F >> seq.length);
  for (std::size_t k = start + 1; k < i; ++k) c = (c << 6) | (static_cast<std::uint8_t>(text[k]) & 0x3F);
  return c;
}

bool valid(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const Sequence seq = sequence_at(text, i);
    if (!seq.valid) return false;
    i += seq.length;
  }
  return true;
}

std::string lossy(std::string text) {
  std::size_t i = 0;
  // Most text is valid: hand it back without copying.
  while (i < text.size()) {
    const Sequence seq = sequence_at(text, i);
    if (!seq.valid) break;
    i += seq.length;
  }
  if (i == text.size()) return text;

  std::string out(text, 0, i);
  out.reserve(text.size() + 8);
  while (i < text.size()) {
    const Sequence seq = sequence_at(text, i);
    if (seq.valid)
      out.append(text, i, seq.length);
    else
      out += kReplacementText;
    i += seq.length;
  }
  return out;
}

void append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string excerpt(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  // Back to the start of the character the cut would split; a sequence has at most three
  // continuation bytes, and a longer run is ill-formed anyway.
  std::size_t cut = max_bytes;
  for (int back = 0; back < 3 && cut > 0 && (static_cast<std::uint8_t>(text[cut]) & 0xC0) == 0x80; ++back) --cut;
  return std::string(text.substr(0, cut)) + "...";
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = text.size(), end = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t at = i;
    if (!is_white_space(next(text, i))) {
      begin = std::min(begin, at);
      end = i;
    }
  }
  return begin < end ? text.substr(begin, end - begin) : std::string_view();
}

}  // namespace morva::utf8
