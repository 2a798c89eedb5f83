/*
 * Tests the JSON reader for agreement with nlohmann::json on ordinary input and for the limits it
 * adds: nesting depth, duplicate keys and the length of error messages. Duplicates can be refused,
 * refused down to a given depth, or accepted and listed by pointer, as the options passed to each
 * call select.
 */
#include "base/json_read.h"

#include <gtest/gtest.h>

#include "base/utf8.h"

namespace morva {
namespace {

// Arrays inside one another, so nested(2) is "[[]]".
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonRead, ReadsWhatTheLibraryReads) {
  auto v = json_read::parse(R"({"a":[1,2.5,"x",null,true,{"b":{}}],"c":-3})");
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(*v, nlohmann::json::parse(R"({"a":[1,2.5,"x",null,true,{"b":{}}],"c":-3})"));
  auto ordered = json_read::parse_ordered(R"({"z":1,"a":2})");
  ASSERT_TRUE(ordered);
  // The plain nlohmann::json type sorts its keys and would print "a" first.
  EXPECT_EQ(ordered->dump(), R"({"z":1,"a":2})");
}

TEST(JsonRead, RefusesDepthBeyondTheLimit) {
  // The limit is inclusive: 512 levels are read and 513 are refused.
  EXPECT_TRUE(json_read::parse(nested(json_read::kMaxDepth)));
  auto deep = json_read::parse(nested(json_read::kMaxDepth + 1));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error(), "JSON nested deeper than 512 levels");
  // Deep enough to overflow any stack that recursed over it.
  EXPECT_FALSE(json_read::parse(std::string(100'000, '[')));
  EXPECT_FALSE(json_read::parse(std::string(100'000, '{').insert(1, "\"k\":")));
}

TEST(JsonRead, DuplicateKeysOnlyWhereRefused) {
  const char* text = R"({"a":{"k":1,"k":2}})";
  EXPECT_EQ((*json_read::parse(text))["a"]["k"], 2);
  auto refused = json_read::parse(text, {.refuse_duplicate_keys = true});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "duplicate key \"k\"");
  // Each key is a megabyte long, yet the message quotes only the first kExcerptBytes of it,
  // followed by dots.
  auto long_key = json_read::parse("{\"" + std::string(1 << 20, 'k') + "\":1,\"" + std::string(1 << 20, 'k') + "\":2}",
                                   {.refuse_duplicate_keys = true});
  ASSERT_FALSE(long_key);
  EXPECT_EQ(long_key.error(), "duplicate key \"" + std::string(utf8::kExcerptBytes, 'k') + "...\"");
  EXPECT_FALSE(json_read::parse_ordered(text, {.refuse_duplicate_keys = true}));
  // The same key in two objects is no duplicate.
  EXPECT_TRUE(json_read::parse(R"([{"k":1},{"k":2}])", {.refuse_duplicate_keys = true}));
  // Limited to the outermost object: deeper, the last one wins.
  const json_read::Options outer{.refuse_duplicate_keys = true, .duplicate_key_depth = 1};
  // The outermost object is depth 1 and the repeated "k" sits at depth 2, so it is accepted with
  // its later value.
  EXPECT_EQ((*json_read::parse(text, outer))["a"]["k"], 2);
  EXPECT_FALSE(json_read::parse(R"({"a":1,"a":2})", outer));
}

TEST(JsonRead, RepeatedKeysAreNamedByTheirPointers) {
  std::vector<std::string> repeated;
  auto v = json_read::parse(R"({"a":[{"k":1},{"k":2,"k":{"x":1,"x":2}}],"a/b~":{"c":1,"c":2},"d":0,"d":1})",
                            {.repeated_keys = &repeated});
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["a"][1]["k"], nlohmann::json::parse(R"({"x":2})"));
  // Array elements appear by index, and in key names "/" is written "~1" and "~" is written "~0".
  // "/a/1/k" comes before "/a/1/k/x" because a repeat is noted at the key, before its value is
  // read.
  EXPECT_EQ(repeated, (std::vector<std::string>{"/a/1/k", "/a/1/k/x", "/a~1b~0/c", "/d"}));
  EXPECT_EQ((*v)["d"], 1);  // the later value wins

  // Pointers of a deep path repeated often would grow as its square.
  std::string deep = "{\"" + std::string(4096, 'p') + "\":{";
  // With the last one added below, "k" occurs 301 times, which is 300 repeats. Each pointer would
  // take 4099 bytes, so listing them all would need about 1.2 million bytes for a far smaller
  // input.
  for (int i = 0; i < 300; ++i) deep += "\"k\":0,";
  deep += "\"k\":0}}";
  repeated.clear();
  auto refused = json_read::parse(deep, {.repeated_keys = &repeated});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "too many repeated keys");
}

TEST(JsonRead, SyntaxErrorsSayWhere) {
  for (const char* bad : {"", "{", "[1,]", "{\"a\" 1}", "1 2", "\"\\x\""}) {
    auto v = json_read::parse(bad);
    ASSERT_FALSE(v) << bad;
    EXPECT_TRUE(v.error().text.starts_with("syntax error") || v.error().text.starts_with("parse error")) << v.error();
  }
  // A long token the parser stopped in is quoted cut short.
  auto long_string = json_read::parse("{\"a\":\"" + std::string(1 << 20, 'x') + "\x01\"}");
  ASSERT_FALSE(long_string);
  // The input is over a megabyte, so this bound fails if the message carries the whole token.
  EXPECT_LT(long_string.error().text.size(), 400u) << long_string.error().text.substr(0, 400);
  EXPECT_NE(long_string.error().text.find("must be escaped"), std::string::npos) << long_string.error().text.substr(0, 400);
  EXPECT_NE(long_string.error().text.find("xxx...'"), std::string::npos) << long_string.error().text.substr(0, 400);
}

}  // namespace
}  // namespace morva
