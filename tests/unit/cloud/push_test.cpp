/*
 * Checks the push notification data on its way in: JSON is read into PushTag records, which are
 * then cleaned of entries that can't be used. Reading is strict and reports the first problem as
 * text, whereas cleaning mostly drops bad entries silently and fails only when there are too many.
 * Preview data is judged apart from the rest of a tag, so it can be lost without losing the tag.
 * The helpers build valid records, and a test then spoils one thing at a time.
 */
#include "cloud/push.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json_read.h"

namespace morva::push {
namespace {

// 22 characters is the exact length of a tag, and 43 that of a preview key used below; one more or
// one fewer is refused.
const std::string kTag(22, 'A');
const std::string kKey(43, 'k');

// Tag and route are valid, so whether cleaning keeps the record depends on the title alone.
PushTag tag_with(std::string title) { return PushTag{kTag, std::move(title), "/dm?id=abc"}; }

// The same key is repeated to reach the wanted count, which is enough because the cases using it
// test how many there are.
PushTag with_previews(std::string group_id, std::size_t keys, std::vector<PreviewMember> members) {
  PushTag t = tag_with("t");
  t.group_id = std::move(group_id);
  t.preview_keys.assign(keys, PreviewKey{kKey, 7});
  t.members = std::move(members);
  return t;
}

TEST(PushValidators, TagsAndRoutes) {
  struct Case {
    std::string text;
    bool tag_ok;
    bool route_ok;
  };
  const std::string id256(256, 'a');
  // A tag takes letters, digits, - and _. A route is one of five pages, in lower case, followed by
  // an id of 1 to 256 characters. The & and # that would begin another part of the address are
  // refused, but %zz passes, so percent escapes are not checked for being real ones.
  const Case cases[] = {
      {std::string(22, 'a'), true, false},
      {"AZaz09_-AZaz09_-AZaz09", true, false},
      {std::string(21, 'a'), false, false},
      {std::string(23, 'a'), false, false},
      {std::string(21, 'a') + "=", false, false},
      {std::string(21, 'a') + "+", false, false},
      {"/dm?id=", false, false},
      {"/dm?id=" + id256, false, true},
      {"/dm?id=" + id256 + "a", false, false},
      {"/channel?id=" + id256, false, true},
      {"/docs?id=" + id256, false, true},
      {"/sheets?id=" + id256, false, true},
      {"/books?id=" + id256, false, true},
      {"/DM?id=abc", false, false},
      {"/channel?id=a&b=c", false, false},
      {"/channel?id=a#b", false, false},
      {"/channel?id=%zz-.:_~Az9", false, true},
      {"/dm?id=a b", false, false},
      {"/dm?id=é", false, false},
      {"dm?id=abc", false, false},
      {"/dm?ID=abc", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(valid_tag(c.text), c.tag_ok) << c.text;
    EXPECT_EQ(valid_route(c.text), c.route_ok) << c.text;
  }
}

TEST(PushValidators, CleanTagsDropsKeepsAndTrims) {
  // A title of 121 characters, two bytes each: cut by characters, not bytes.
  std::string long_title;
  // 121 characters make 242 bytes. The limit of 120 characters leaves 240, which the last check of
  // this test cuts out by bytes.
  for (int i = 0; i < 121; ++i) long_title += "é";
  auto bad_tag = tag_with("x");
  bad_tag.tag += "A";
  auto bad_route = tag_with("x");
  bad_route.route = "/dm?id=";
  // The ideographic space and the no-break space must be trimmed too, not just ASCII blanks.
  auto muted = tag_with("\u3000 muted \u00a0\n");
  muted.muted = true;
  muted.muted_until = -5;

  // Six go in and two come out, in their old order: blank and empty titles, a 23-character tag and
  // a route without an id are dropped without an error.
  auto cleaned = clean_tags({tag_with("   "), bad_tag, bad_route, muted, tag_with(long_title), tag_with("")});
  ASSERT_TRUE(cleaned);
  ASSERT_EQ(cleaned->size(), 2u);
  EXPECT_EQ((*cleaned)[0].title, "muted");
  EXPECT_TRUE((*cleaned)[0].muted);
  // A negative time passes through unchanged; cleaning does not judge it.
  EXPECT_EQ((*cleaned)[0].muted_until, -5);
  EXPECT_EQ((*cleaned)[1].title, long_title.substr(0, 240));
}

TEST(PushValidators, TooManyConversationsIsTheOneError) {
  // Empty tags would be dropped one by one, but the list as a whole is still accepted at exactly
  // the limit.
  EXPECT_TRUE(clean_tags(std::vector<PushTag>(kMaxEntries)));
  auto over = clean_tags(std::vector<PushTag>(kMaxEntries + 1, tag_with("t")));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().to_json().dump(), R"({"code":"Invalid","message":"too many conversations"})");
  EXPECT_EQ(PushError::not_supported().to_json().dump(),
            R"({"code":"NotSupported","message":"Push notifications are Android-only"})");
}

TEST(PushValidators, PreviewMaterialIsKeptOnlyWhenWhole) {
  const PreviewMember good{kKey, "  Ann  "};
  // The only usable member stands at index 1000, behind a thousand bad ones. The limit is applied
  // before bad members are filtered out, so it is not reached and the preview is lost.
  std::vector<PreviewMember> late_good(1000, PreviewMember{"short", "x"});
  late_good.push_back({kKey, "late"});
  std::string name81;
  for (int i = 0; i < 81; ++i) name81 += "ß";

  struct Case {
    const char* what;
    PushTag in;
    bool kept;
  };
  // Preview data needs a group id of 1 to 256 visible ASCII bytes, one to eight keys and at least
  // one usable member.
  const Case cases[] = {
      {"whole", with_previews("g", 1, {good}), true},
      {"group id of 256 visible bytes", with_previews(std::string(256, '~'), 8, {good}), true},
      {"group id of 257 bytes", with_previews(std::string(257, '!'), 1, {good}), false},
      {"group id with a space", with_previews("a b", 1, {good}), false},
      {"empty group id", with_previews("", 1, {good}), false},
      {"group id beyond ASCII", with_previews("gé", 1, {good}), false},
      {"no keys", with_previews("g", 0, {good}), false},
      {"nine keys", with_previews("g", 9, {good}), false},
      {"no members", with_previews("g", 1, {}), false},
      {"only blank names", with_previews("g", 1, {{kKey, " \t "}}), false},
      {"the only good member past the first 1000", with_previews("g", 1, late_good), false},
  };
  for (const auto& c : cases) {
    auto out = clean_preview(c.in);
    // The title survives in both outcomes, so bad preview data costs only the preview.
    EXPECT_EQ(out.title, c.in.title) << c.what;
    if (c.kept) {
      EXPECT_EQ(out.group_id, c.in.group_id) << c.what;
      EXPECT_EQ(out.preview_keys.size(), c.in.preview_keys.size()) << c.what;
      ASSERT_EQ(out.members.size(), 1u) << c.what;
      EXPECT_EQ(out.members[0].name, "Ann") << c.what;
    } else {
      // The three fields are cleared together; a group id left without keys or members would be
      // half a preview.
      EXPECT_FALSE(out.group_id) << c.what;
      EXPECT_TRUE(out.preview_keys.empty()) << c.what;
      EXPECT_TRUE(out.members.empty()) << c.what;
    }
  }

  auto short_key = with_previews("g", 2, {good});
  // One short key out of two discards the whole preview, whereas a bad member, as below, is only
  // left out by itself.
  short_key.preview_keys[1].key.pop_back();
  EXPECT_FALSE(clean_preview(short_key).group_id);

  // Members: blank names and bad keys are dropped, names trimmed and cut to 80 characters.
  auto mixed = clean_preview(with_previews("g", 1, {{kKey, name81}, {kKey, "   "}, {kKey + "x", "Bo"}, good}));
  ASSERT_EQ(mixed.members.size(), 2u);
  // 81 characters of two bytes each are cut to 80, so 160 bytes remain.
  EXPECT_EQ(mixed.members[0].name, name81.substr(0, 160));
  EXPECT_EQ(mixed.members[1].name, "Ann");
  EXPECT_EQ(mixed.members[1].key, kKey);
}

TEST(PushReading, RecordsAsObjectsOrArraysAndTheReadersTexts) {
  struct Case {
    const char* json;
    const char* error;  // nullptr: reads
  };
  // A record may be an object or an array of eight values in field order. Null is fine for
  // muted_until and group_id but not for muted or the lists. Repeating a known key is an error,
  // while repeats inside the unknown extra are ignored. The number limits are those of the types:
  // 9223372036854775808 is 2^63, one too many for i64, and an epoch may go up to 2^64 - 1 but not
  // below zero.
  const Case cases[] = {
      {R"([{"tag":"t","title":"x","route":"r"}])", nullptr},
      {R"([["t","x","r",true,null,null,[["k",1]],[["k","n"]]]])", nullptr},
      {R"([{"tag":"t","title":"x","route":"r","extra":{"a":1,"a":2},"muted_until":-9223372036854775808}])", nullptr},
      {R"([{"tag":"t","title":"x","route":"r","preview_keys":[{"key":"k","epoch":18446744073709551615}]}])", nullptr},
      {R"([{"tag":"t","route":"r"}])", "missing field `title`"},
      {R"([{"tag":"t","title":"x","route":"r","tag":"u"}])", "duplicate field `tag`"},
      {R"([{"tag":"t","title":"x","route":"r","members":[{"key":"k","name":"a","name":"b"}]}])",
       "duplicate field `name`"},
      {R"([["t","x"]])", "invalid length 2, expected struct PushTag with 8 elements"},
      {R"([["t","x","r",false,null,null,[],[],9]])", "invalid length 9, expected fewer elements in array"},
      {R"([{"tag":5,"title":"x","route":"r"}])", "invalid type: integer `5`, expected a string"},
      {R"([{"tag":"t","title":"x","route":"r","muted":null}])", "invalid type: null, expected a boolean"},
      {R"([{"tag":"t","title":"x","route":"r","members":null}])", "invalid type: null, expected a sequence"},
      {R"([{"tag":"t","title":"x","route":"r","muted_until":1.5}])", "invalid type: floating point `1.5`, expected i64"},
      {R"([{"tag":"t","title":"x","route":"r","muted_until":9223372036854775808}])",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"([{"tag":"t","title":"x","route":"r","preview_keys":[{"key":"k","epoch":-1}]}])",
       "invalid value: integer `-1`, expected u64"},
      {R"([{"tag":"t","title":"x","route":"r","preview_keys":[{"key":"k"}]}])", "missing field `epoch`"},
      {R"([{"tag":"t","title":"x","route":"r","group_id":3}])", "invalid type: integer `3`, expected a string"},
      {R"(["t"])", "invalid type: string \"t\", expected struct PushTag"},
      {R"({"tag":"t"})", "invalid type: map, expected a sequence"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> repeated;
    // A parsed object holds one value per key, so repeats would vanish; the parser lists them on
    // the side, and read_tags needs that list to report a duplicate field.
    auto json = json_read::parse(c.json, {.repeated_keys = &repeated});
    ASSERT_TRUE(json) << c.json;
    auto read = read_tags(*json, "", repeated);
    if (!c.error) {
      // The text after << is evaluated only when the check fails, so error() is not called on a
      // good result.
      EXPECT_TRUE(read) << c.json << ": " << read.error();
    } else {
      ASSERT_FALSE(read) << c.json;
      EXPECT_EQ(read.error(), c.error) << c.json;
    }
  }

  std::vector<std::string> none;
  // The forms may be mixed: here the record and its key are arrays and the member is an object.
  auto full = read_tags(Json::parse(R"([["t","x","r",true,7,"g",[["k",1]],[{"key":"m","name":"n"}]]])"), "", none);
  ASSERT_TRUE(full);
  const auto& t = full->at(0);
  // Joined into one string, the three fields also prove their order in the array form.
  EXPECT_EQ(t.tag + t.title + t.route, "txr");
  EXPECT_TRUE(t.muted);
  EXPECT_EQ(t.muted_until, 7);
  EXPECT_EQ(t.group_id, "g");
  EXPECT_EQ(t.preview_keys.at(0).epoch, 1u);
  EXPECT_EQ(t.members.at(0).name, "n");
}

TEST(PushReading, PreviewModes) {
  EXPECT_EQ(preview_mode("off"), PreviewMode::Off);
  EXPECT_EQ(preview_mode("name"), PreviewMode::Name);
  // Only the exact lower-case words turn previews down; other text, like a missing setting, means
  // full.
  EXPECT_EQ(preview_mode("Off"), PreviewMode::Full);
  EXPECT_EQ(preview_mode(std::nullopt), PreviewMode::Full);
}

}  // namespace
}  // namespace morva::push
