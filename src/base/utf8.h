#pragma once
// UTF-8 text as Unicode scalar values, ill-formed input read the way browsers read it.

#include <cstddef>
#include <string>
#include <string_view>

namespace morva::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

// The scalar value that starts at `i`; moves `i` past it. An ill-formed sequence gives U+FFFD
// and moves past its maximal subpart (Unicode table 3-8 practice), so every byte is consumed.
char32_t next(std::string_view text, std::size_t& i);

bool valid(std::string_view text);

// `text` with each ill-formed sequence replaced by U+FFFD; valid text comes back untouched.
std::string lossy(std::string text);

void append(std::string& out, char32_t c);

// Outside text quoted in a diagnostic: `text` itself when it holds at most `max_bytes` bytes,
// else its first `max_bytes` or fewer, cut where no character is split, and "...". Keeps one
// huge value from making a huge error line.
inline constexpr std::size_t kExcerptBytes = 200;
std::string excerpt(std::string_view text, std::size_t max_bytes = kExcerptBytes);

// `text` without the characters with the Unicode White_Space property at either end.
std::string_view trim_white_space(std::string_view text);

// The C0 and C1 control characters: U+0000 to U+001F and U+007F to U+009F.
constexpr bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// The characters with the Unicode Bidi_Control property: marks, embeddings, overrides and
// isolates, which reorder the text shown after them.
constexpr bool is_bidi_control(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// Characters with the Unicode White_Space property.
constexpr bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace morva::utf8
