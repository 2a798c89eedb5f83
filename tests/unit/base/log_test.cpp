/*
 * Checks that text from outside is escaped so that it cannot break or reorder a log line, while
 * ordinary non-ASCII text stays readable.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/log.h"

namespace morva::base {
namespace {

TEST(Escaped, OutsideTextStaysOnOneLine) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain text \u2192 caf\u00e9", "plain text \u2192 caf\u00e9"},
      {"../x\n[web-bundle] FORGED LINE", "../x\\n[web-bundle] FORGED LINE"},
      {"a\rb\tc\x1b[2Jd\x7f", "a\\rb\\tc\\x1B[2Jd\\x7F"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"back\\slash \\n", "back\\\\slash \\\\n"},
      {"c1 \u0085 ls \u2028 ps \u2029", "c1 \\u{85} ls \\u{2028} ps \\u{2029}"},
      {"docs/\u202eabc \u200e\u200f\u202a\u202d \u2066\u2069 \u061c", "docs/\\u{202E}abc \\u{200E}\\u{200F}\\u{202A}\\u{202D} \\u{2066}\\u{2069} \\u{61C}"},
      {"near \u200d\u2065\u206a\u2029", "near \u200d\u2065\u206a\\u{2029}"},
      {"bad \xC3 \xFF\xFE \xED\xA0\x80 \xEF\xBF\xBD", "bad \\xC3 \\xFF\\xFE \\xED\\xA0\\x80 \xEF\xBF\xBD"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(escaped(in), out) << in;
}

}  // namespace
}  // namespace morva::base
