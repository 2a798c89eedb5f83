/*
 * Runs compiled patterns against whole texts from a table, then checks that malformed patterns are
 * refused at compile time.
 */
#include <gtest/gtest.h>

#include "base/glob.h"

namespace morva::glob {
namespace {

TEST(Glob, MatchesWholeLabelsCaseSensitively) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  // A star may match nothing and also crosses "/". For "a*b*c" on "abcbc" the second star has to
  // take "cb": stopping at the first "c" would leave "bc" unmatched.
  const Case cases[] = {
      {"main", "main", true},      {"main", "main1", false},     {"main", "Main", false},
      {"main", "mai", false},      {"doc-*", "doc-", true},      {"doc-*", "doc-x/y", true},
      {"doc-*", "doc-docs-42", true}, {"doc-*", "Doc-x", false}, {"doc-*", "doc", false},
      {"doc-*", "xdoc-1", false},  {"*", "", true},              {"a*b*c", "aXbYc", true},
      {"a*b*c", "abcbc", true},    {"a*b*c", "acb", false},      {"?", "", false},
      {"d?c", "doc", true},        {"[a-c]x", "bx", true},       {"[a-c]x", "dx", false},
      {"[!a]x", "ax", false},      {"[!a]x", "bx", true},        {"[]]", "]", true},
      {"\\*", "*", true},          {"\\*", "a", false},          {"**a", "bba", true},
  };
  for (const auto& c : cases) {
    auto p = Pattern::compile(c.pattern);
    ASSERT_TRUE(p) << c.pattern;
    EXPECT_EQ(p->matches(c.text), c.match) << c.pattern << " vs " << c.text;
  }
}

TEST(Glob, RefusesPatternsThatDoNotCompile) {
  // In order: a bracket never closed, a backslash with nothing to escape, and a range that runs
  // backwards.
  for (const char* bad : {"[abc", "a\\", "[z-a]"}) EXPECT_FALSE(Pattern::compile(bad)) << bad;
}

}  // namespace
}  // namespace morva::glob
