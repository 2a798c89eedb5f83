/*
 * Checks UTF-8 decoding, validation, repair and shortening, and the form of random UUIDs. The
 * decoding cases run the same text through next, valid, append and lossy, so the four must agree
 * on where a bad sequence starts and ends.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "base/uuid.h"

namespace {

using namespace morva;

TEST(Utf8, DecodesScalarValuesAndReplacesIllFormedSequences) {
  const struct {
    std::string text;
    std::u32string chars;
  } cases[] = {
      {"a\xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9E", U"a\u00E9\u20AC\U0001D11E"},
      {"\xC0\xAF", U"\uFFFD\uFFFD"},          // overlong: each byte on its own
      {"\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD"},  // a surrogate
      {"\xF0\x9D\x84", U"\uFFFD"},            // cut short: one maximal subpart
      {"\xE2\x82x", U"\uFFFDx"},
  };
  for (const auto& c : cases) {
    std::u32string got;
    // The loop has no step of its own: next moves i forward, by at least one byte even on bad
    // input, or this would not end.
    for (std::size_t i = 0; i < c.text.size();) got.push_back(utf8::next(c.text, i));
    EXPECT_EQ(got, c.chars) << c.text;
    // Works because no case holds a genuine U+FFFD, so finding one means something was replaced.
    EXPECT_EQ(utf8::valid(c.text), c.chars.find(utf8::kReplacement) == std::u32string::npos) << c.text;
    std::string back;
    for (char32_t ch : got) utf8::append(back, ch);
    EXPECT_EQ(utf8::lossy(c.text), back) << c.text;
  }
}

TEST(Utf8, ExcerptCutsLongTextBetweenCharacters) {
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  const struct {
    std::string text;
    std::size_t max;
    std::string want;
  } cases[] = {
      {"abcdef", 6, "abcdef"},
      {"abcdefg", 6, "abcdef..."},
      {"ab" + euro + euro, 3, "ab..."},  // a cut inside the first euro sign keeps none of it
      {"ab" + euro + euro, 5, "ab" + euro + "..."},
      {"a\xF0\x9D\x84\x9E" + std::string("b"), 4, "a..."},
      {"\x80\x80\x80\x80\x80\x80", 4, "\x80..."},  // ill-formed: still cut, at most three bytes back
  };
  // The limit counts bytes and leaves out the dots: "ab" plus one euro sign is exactly 5.
  for (const auto& c : cases) EXPECT_EQ(utf8::excerpt(c.text, c.max), c.want) << c.text;

  const std::string huge(1 << 20, 'x');
  EXPECT_EQ(utf8::excerpt(huge), std::string(utf8::kExcerptBytes, 'x') + "...");
}

TEST(Uuid, V4IsRandomLowerCaseAndHyphenated) {
  // The fixed 4 is the version, and [89ab] holds the variant bits.
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto id = uuid::v4();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
