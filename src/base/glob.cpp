/*
 * Compiles a glob once into a flat list of tokens, then walks that list and the text with two
 * cursors. The ranges of every class sit in one vector for the whole pattern, and a class token
 * holds only a start and a count into it. Malformed patterns are refused while compiling, so
 * matching has no error path.
 */
#include "base/glob.h"

namespace morva::glob {

Result<Pattern> Pattern::compile(std::string_view pattern) {
  Pattern p;
  p.source_ = std::string(pattern);
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '*') {
      // A run of stars matches what one star matches, so "a**b" becomes three tokens.
      if (p.tokens_.empty() || p.tokens_.back().kind != Token::Kind::Star) p.tokens_.push_back({Token::Kind::Star});
    } else if (c == '?') {
      p.tokens_.push_back({Token::Kind::Any});
    } else if (c == '\\') {
      if (++i == pattern.size()) return fail("pattern " + p.source_ + " ends with an escape");
      p.tokens_.push_back({Token::Kind::Literal, pattern[i]});
    } else if (c == '[') {
      Token t{Token::Kind::Class};
      t.first = static_cast<std::uint32_t>(p.ranges_.size());
      std::size_t j = i + 1;
      if (j < pattern.size() && (pattern[j] == '!' || pattern[j] == '^')) {
        t.negated = true;
        ++j;
      }
      bool first = true;
      // `first` lets a "]" directly after the "[" or the negation stand for itself: "[]a]" is the
      // class of "]" and "a".
      for (; j < pattern.size() && (pattern[j] != ']' || first); first = false) {
        unsigned char lo = pattern[j];
        if (lo == '\\') {
          if (++j == pattern.size()) break;
          lo = pattern[j];
        }
        unsigned char hi = lo;
        // A "-" makes a range only when a character other than "]" follows it, so "[a-]" holds "a"
        // and "-" as two members.
        if (j + 2 < pattern.size() && pattern[j + 1] == '-' && pattern[j + 2] != ']') {
          hi = pattern[j + 2];
          j += 2;
          if (hi < lo) return fail("pattern " + p.source_ + " has a reversed range");
        }
        p.ranges_.push_back({lo, hi});
        ++j;
      }
      if (j >= pattern.size()) return fail("pattern " + p.source_ + " has an unclosed [");
      t.count = static_cast<std::uint32_t>(p.ranges_.size()) - t.first;
      p.tokens_.push_back(t);
      // `j` stands on the closing "]"; the loop's own step moves past it.
      i = j;
    } else {
      p.tokens_.push_back({Token::Kind::Literal, c});
    }
  }
  return p;
}

bool Pattern::class_matches(const Token& t, unsigned char c) const {
  bool in = false;
  for (std::uint32_t k = t.first; k < t.first + t.count; ++k)
    if (ranges_[k].lo <= c && c <= ranges_[k].hi) in = true;
  return in != t.negated;
}

// Greedy matching with one backtrack point: the last star seen. Linear in practice, and never
// worse than pattern length times text length.
bool Pattern::matches(std::string_view text) const {
  std::size_t ti = 0, pi = 0;
  std::size_t star = SIZE_MAX, star_text = 0;
  while (ti < text.size()) {
    if (pi < tokens_.size()) {
      const Token& t = tokens_[pi];
      unsigned char c = text[ti];
      bool one = (t.kind == Token::Kind::Literal && static_cast<unsigned char>(t.ch) == c) ||
                 t.kind == Token::Kind::Any || (t.kind == Token::Kind::Class && class_matches(t, c));
      if (one) {
        ++ti;
        ++pi;
        continue;
      }
      if (t.kind == Token::Kind::Star) {
        star = pi++;
        star_text = ti;
        continue;
      }
    }
    if (star == SIZE_MAX) return false;
    // On a mismatch the last star takes one more character and matching resumes right behind it.
    // With "*ab" on "aab", "b" fails at the second "a", so the star takes the first "a" and "ab"
    // then fits.
    pi = star + 1;
    ti = ++star_text;
  }
  while (pi < tokens_.size() && tokens_[pi].kind == Token::Kind::Star) ++pi;
  return pi == tokens_.size();
}

}  // namespace morva::glob
