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

}  // namespace morva::utf8
