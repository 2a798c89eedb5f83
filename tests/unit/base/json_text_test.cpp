/*
 * Appends texts to a string as JSON literals and compares the exact bytes, then reads valid ones
 * back with nlohmann::json.
 */
#include "base/json_text.h"
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

TEST(JsonText, EscapesInOnePassAndRepairsBadUtf8) {
  const struct {
    // U+2028 and U+2029 are escaped although JSON allows them raw, while 0x7F stays as it is. A
    // cut-off sequence becomes a single U+FFFD.
    std::string_view text, json;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\b\f\n\r\t\x01\x1f\x7f", R"("\b\f\n\r\t\u0001\u001f)" "\x7f" R"(")"},
      {"h\xC3\xA9llo \xE2\x9C\x93 \xF0\x9F\x98\x80", "\"h\xC3\xA9llo \xE2\x9C\x93 \xF0\x9F\x98\x80\""},
      {"a\xE2\x80\xA8" "b\xE2\x80\xA9", R"("a\u2028b\u2029")"},
      {std::string_view("nul\0end", 7), R"("nul\u0000end")"},
      {"bad \xFF end", "\"bad \xEF\xBF\xBD end\""},
      {"cut \xE2\x9C", "\"cut \xEF\xBF\xBD\""},
      {"kept \xEF\xBF\xBD", "\"kept \xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    std::string out = "prefix:";
    morva::json_text::append_string(out, c.text);
    EXPECT_EQ(out, "prefix:" + std::string(c.json)) << c.text;
    // Valid text reads back as itself.
    if (morva::utf8::valid(c.text)) {
      // 7 skips "prefix:". Repaired texts are left out, as they read back with U+FFFD in place of
      // the bad bytes.
      EXPECT_EQ(nlohmann::json::parse(out.substr(7)).get<std::string>(), c.text);
    }
  }
}

}  // namespace
