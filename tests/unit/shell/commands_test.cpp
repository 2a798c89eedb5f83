/*
 * Checks how a call from the web side reaches a native command: the lookup by name, the permission
 * check, and the decoding of arguments, headers and raw bodies. The command tests send requests
 * through a whole test application and compare the answer's kind and exact text, since the caller
 * sees that text. The argument tests call the decoding helpers directly on a hand-made request.
 * Permission depends on the command, the window label and the origin together, so a command
 * accepted in one place can be refused in another.
 */
#include <gtest/gtest.h>

#include <future>

#include "framework/args.h"
#include "shell/commands.h"
#include "support/invoke.h"

namespace morva::commands {
namespace {

using framework::InvokeResponse;
namespace args = framework::args;

using testing::invoke;
using testing::request;

// Compares addresses, not contents: find has to return the entry inside the table that all()
// exposes, not a copy.
TEST(CommandTable, FindsExactNamesOnly) {
  for (const auto& c : all()) EXPECT_EQ(find(c.name), &c);
  // The near misses are a changed letter case, a trailing space, a missing last letter, a trailing
  // newline, nothing, and an extra letter.
  for (const char* name : {"Share_kit", "share_kit ", "share_ki", "leave_app\n", "", "share_kits"})
    EXPECT_EQ(find(name), nullptr) << name;
}

// The refusal repeats the name untouched, so "share_kit " leaves two spaces before "not". An
// unknown menu command of the plugin kind gets "not found" where the window one gets "not allowed
// by ACL".
TEST(CommandTable, RefusedCallsNameTheCommandAsSent) {
  testing::TestApp t(run::make_builder());
  struct Case {
    framework::InvokeRequest r;
    std::string error;
  };
  // The same request is accepted when it comes from the default origin, as a later test shows; the
  // foreign origin is the sole reason for this refusal.
  auto remote = request("leave_app");
  remote.origin = "https://drov.example";
  std::vector<Case> cases = {
      {request("Share_kit"), "Command Share_kit not allowed by ACL"},
      {request("share_kit "), "Command share_kit  not allowed by ACL"},
      {request("share_kit", {}, "doc-docs-1"), "Command share_kit not allowed by ACL"},
      {request("leave_app", {}, "main1"), "Command leave_app not allowed by ACL"},
      {remote, "Command leave_app not allowed by ACL"},
      {request("plugin:window|close"), "Command plugin:window|close not allowed by ACL"},
      {request("plugin:menu|new"), "Command plugin:menu|new not found"},
  };
  for (auto& c : cases) {
    auto answer = invoke(t, c.r);
    EXPECT_EQ(answer.kind, InvokeResponse::Kind::Reject);
    EXPECT_EQ(answer.json, c.error);
  }
}

// With every key missing the first complaint is about mode, and with mode and text present it is
// about fileName. The command's own refusal appears only once all three are there, so argument
// errors come first.
TEST(CommandTable, ShareKitNeedsItsThreeKeysThenIsNotAvailable) {
  testing::TestApp t(run::make_builder());
  auto missing = invoke(t, request("share_kit"));
  EXPECT_EQ(missing.json, "invalid args `mode` for command `share_kit`: command share_kit missing required key mode");
  auto no_file = invoke(t, request("share_kit", {{"mode", "x"}, {"text", "t"}}));
  EXPECT_EQ(no_file.json,
            "invalid args `fileName` for command `share_kit`: command share_kit missing required key fileName");
  auto full = invoke(t, request("share_kit", {{"mode", "x"}, {"text", "t"}, {"fileName", "f"}}));
  EXPECT_EQ(full.kind, InvokeResponse::Kind::Reject);
  EXPECT_EQ(full.json, "not available on this device");
}

// Unknown keys are ignored whatever their type, and success without a value is answered as JSON
// null.
TEST(CommandTable, LeaveAppIgnoresExtraKeys) {
  testing::TestApp t(run::make_builder());
  auto answer = invoke(t, request("leave_app", {{"now", true}, {"why", {1, 2}}}));
  EXPECT_EQ(answer.kind, InvokeResponse::Kind::Json);
  EXPECT_EQ(answer.json, nullptr);
}

TEST(Arguments, DecodingTexts) {
  const std::string prefix = "invalid args `count` for command `set_unread_badge`: ";
  struct Case {
    Json payload;
    // Empty means the payload has to be refused with the error below.
    std::optional<std::uint32_t> value;
    std::string error;
  };
  const std::vector<Case> cases = {
      {Json{{"count", 4294967295u}}, 4294967295u, ""},
      {Json{{"count", 0}}, 0u, ""},
      {Json{{"count", -1}}, std::nullopt, "invalid value: integer `-1`, expected u32"},
      {Json{{"count", 4294967296}}, std::nullopt, "invalid value: integer `4294967296`, expected u32"},
      {Json{{"count", "3"}}, std::nullopt, "invalid type: string \"3\", expected u32"},
      {Json{{"count", 1.5}}, std::nullopt, "invalid type: floating point `1.5`, expected u32"},
      {Json{{"count", nullptr}}, std::nullopt, "invalid type: null, expected u32"},
      {Json::object(), std::nullopt, "command set_unread_badge missing required key count"},
      {Json::array(), std::nullopt, "command set_unread_badge missing required key count"},
  };
  for (const auto& c : cases) {
    // The boundary rows are 4294967295, the largest u32, which passes, and 4294967296, which is
    // refused. A wrong number is an "invalid value" and a wrong type an "invalid type", while a
    // payload that is an array counts as lacking the key.
    auto v = args::required<std::uint32_t>(request("set_unread_badge", c.payload), "count");
    if (c.value) {
      ASSERT_TRUE(v) << c.payload.dump();
      EXPECT_EQ(*v, *c.value);
    } else {
      ASSERT_FALSE(v) << c.payload.dump();
      EXPECT_EQ(v.error().text, prefix + c.error);
    }
  }

  // A bytes payload has no keys to search, so the error says so instead of calling the key
  // missing.
  framework::InvokeRequest bytes = request("show_toast");
  bytes.payload = framework::Bytes{1, 2, 3};
  EXPECT_EQ(args::required<std::string>(bytes, "title").error().text,
            "invalid args `title` for command `show_toast`: command show_toast expected a value for key title but "
            "the IPC call used a bytes payload");
  EXPECT_EQ(args::required<bool>(request("show_toast", {{"sound", "yes"}}), "sound").error().text,
            "invalid args `sound` for command `show_toast`: invalid type: string \"yes\", expected a boolean");
  // An absent key and an explicit null both succeed with no value. The star opens the result, and
  // what is compared is the optional inside it.
  for (const Json& absent : {Json::object(), Json{{"pending", nullptr}}})
    EXPECT_EQ(*args::optional<bool>(request("clear_session", absent), "pending"), std::nullopt);
  // A value of the wrong type is an error even for an optional argument, not an absent one.
  EXPECT_FALSE(args::optional<bool>(request("clear_session", {{"pending", 1}}), "pending"));
}

// Header names match in any letter case. A tab inside the value is accepted, but a line break, the
// DEL character and bytes outside ASCII are refused, and so is an absent header.
TEST(RawBody, HeadersAndBodies) {
  auto with = [](std::string value) {
    auto r = request("cloud_api_bytes");
    r.headers.add("morva-request", std::move(value));
    return r;
  };
  EXPECT_EQ(args::raw_header(with("{\"a\":\t1}"), "Morva-Request"), "{\"a\":\t1}");
  EXPECT_FALSE(args::raw_header(with("caf\xc3\xa9"), "morva-request"));
  EXPECT_FALSE(args::raw_header(with("a\nb"), "morva-request"));
  EXPECT_FALSE(args::raw_header(with("\x7f"), "morva-request"));
  EXPECT_FALSE(args::raw_header(request("cloud_api_bytes"), "morva-request"));

  struct Case {
    framework::InvokeRequest r;
    std::optional<framework::Bytes> body;
  };
  auto raw = request("cloud_api_bytes");
  raw.payload = framework::Bytes{0, 255};
  const std::vector<Case> cases = {
      {raw, framework::Bytes{0, 255}},
      {request("cloud_api_bytes", nullptr), framework::Bytes{}},
      {request("cloud_api_bytes", Json::array({1, 2, 255})), framework::Bytes{1, 2, 255}},
      {request("cloud_api_bytes", Json::array({1, 256})), std::nullopt},
      {request("cloud_api_bytes", Json::array({-1})), std::nullopt},
      {request("cloud_api_bytes", "text"), std::nullopt},
      {request("cloud_api_bytes", Json::object()), std::nullopt},
  };
  // A null payload counts as an empty body, and a JSON array as bytes if its numbers lie within 0
  // to 255. One number outside that range, such as 256 or -1, refuses the whole body.
  for (const auto& c : cases) EXPECT_EQ(args::byte_body(c.r), c.body);
}

}  // namespace
}  // namespace morva::commands
