#pragma once
// Glob patterns over labels: "*" any run (also none), "?" one character, "[abc]", "[a-z]" and
// "[!a]" one character of a class, "\" escapes the next character; everything else matches
// itself, case-sensitively, and a pattern must match the whole text. Compiled once, matched
// without allocating.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace morva::glob {

class Pattern {
 public:
  static Result<Pattern> compile(std::string_view pattern);
  bool matches(std::string_view text) const;
  const std::string& source() const { return source_; }

 private:
  struct Token {
    enum class Kind : std::uint8_t { Literal, Any, Star, Class } kind;
    char ch = 0;           // Literal
    bool negated = false;  // Class
    std::uint32_t first = 0, count = 0;  // Class: ranges_[first, first + count)
  };
  struct Range {
    unsigned char lo, hi;
  };
  bool class_matches(const Token& t, unsigned char c) const;

  std::string source_;
  std::vector<Token> tokens_;
  std::vector<Range> ranges_;
};

}  // namespace morva::glob
