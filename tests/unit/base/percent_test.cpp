#include "base/percent.h"

#include <gtest/gtest.h>

namespace {

using morva::percent::decode;

TEST(PercentDecode, EscapesAndWhatIsLeftAlone) {
  const struct {
    std::string_view in, out;
  } cases[] = {
      {"", ""},
      {"/channel/", "/channel/"},
      {"release%20notes.txt", "release notes.txt"},
      {"%2Fa%2fb", "/a/b"},          // either case of hex digit
      {"100%", "100%"},              // lone "%" at the end
      {"%4", "%4"},                  // one digit short
      {"%%41", "%A"},                // the first "%" is plain, the second escapes
      {"%G1%1G", "%G1%1G"},          // not hex
      {"%2541", "%41"},              // decoded once, not twice
      {"a+b", "a+b"},                // "+" is not a blank in a path
      {"%C3%A9t%C3%A9", "\xC3\xA9t\xC3\xA9"},
      {"%00", std::string_view("\0", 1)},
  };
  for (const auto& c : cases) EXPECT_EQ(decode(c.in), c.out) << c.in;
}

// One U+FFFD per maximal subpart of an ill-formed sequence (Unicode 15, table 3-8 practice).
TEST(PercentDecode, InvalidUtf8BecomesReplacementCharacters) {
  const auto r = [](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += "\xEF\xBF\xBD";
    return out;
  };
  const struct {
    std::string_view in;
    std::string out;
  } cases[] = {
      {"%FF", r(1)},
      {"%C3", r(1)},                    // truncated at the end
      {"%C3x", r(1) + "x"},             // truncated before ASCII
      {"%C0%AF", r(2)},                 // overlong lead: each byte alone
      {"%E0%80%80", r(3)},              // overlong three-byte form
      {"%E2%82", r(1)},                 // a valid prefix is one subpart
      {"%E2%82%41", r(1) + "A"},
      {"%ED%A0%80", r(3)},              // surrogate
      {"%F4%90%80%80", r(4)},           // above U+10FFFF
      {"%F0%9F%98", r(1)},
      {"%F0%9F%98%80", "\xF0\x9F\x98\x80"},
      {"%80a", r(1) + "a"},             // stray continuation byte
      {"a\xFF" "b", "a" + r(1) + "b"},  // raw bytes are checked too
  };
  for (const auto& c : cases) EXPECT_EQ(decode(c.in), c.out) << c.in;
}

}  // namespace
