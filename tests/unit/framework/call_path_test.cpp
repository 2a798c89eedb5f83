// The page-call path from the bytes a backend receives to the line the scripted desktop writes:
// decoding, the access check's refusal of calls that name no caller, and answers and events
// that keep the key order they were built in.

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "config/acl.h"
#include "framework/app.h"
#include "framework/builder.h"
#include "platform/headless/headless.h"
#include "support/fake_keyring.h"
#include "shell/run.h"
#include "support/invoke.h"

namespace morva {
namespace {

using framework::Bytes;
using framework::decode_call;
using framework::Headers;

// Copies the characters with no terminator and no check, so a body that is not valid UTF-8, such
// as "\xff" below, reaches the decoder as it stands.
Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// One table drives decode_call and checks which alternative of the payload comes back. The media
// type is compared whole and without regard to case, with surrounding spaces and parameters left
// out: " application/json ;x=y" is JSON, but application/jsonp is not, although its body "[1]"
// would parse.
TEST(DecodeCall, JsonByContentTypeElseTheBytesAsTheyAre) {
  struct Case {
    std::string type;  // empty: no Content-Type header
    std::string body;
    std::optional<Json> json;  // nothing: a bytes payload equal to the body
  };
  // An empty body under the JSON type becomes an empty object, while under text/plain it stays an
  // empty byte payload. The "{}" with no header stays bytes too: the decision rests on the header,
  // not on what the body looks like.
  const std::vector<Case> cases = {
      {"application/json", R"({"b":1,"a":[true]})", Json{{"a", {true}}, {"b", 1}}},
      {"Application/JSON; charset=utf-8", "[1]", Json::array({1})},
      {" application/json ;x=y", "null", Json(nullptr)},
      {"application/json", "", Json::object()},
      {"application/jsonp", "[1]", std::nullopt},
      {"application/octet-stream", "[1]", std::nullopt},
      {"text/plain", "", std::nullopt},
      {"", "{}", std::nullopt},
  };
  for (const auto& c : cases) {
    Headers headers;
    if (!c.type.empty()) headers.add("Content-Type", c.type);
    auto payload = decode_call(headers, bytes(c.body));
    ASSERT_TRUE(payload) << c.type;
    if (c.json) {
      // This has to be an ASSERT, since std::get on the other alternative would throw.
      ASSERT_TRUE(std::holds_alternative<Json>(*payload)) << c.type;
      EXPECT_EQ(std::get<Json>(*payload), *c.json) << c.type;
    } else {
      ASSERT_TRUE(std::holds_alternative<Bytes>(*payload)) << c.type;
      EXPECT_EQ(std::get<Bytes>(*payload), bytes(c.body)) << c.type;
    }
  }
}

// Covers both edges of the nesting limit, then bodies that break the syntax in different places.
TEST(DecodeCall, RefusesJsonThatDoesNotParseOrNestsTooDeep) {
  const Headers json{{"Content-Type", "application/json"}};
  // at_depth(3) gives "[[[]]]": the deepest point lies n levels down, and the text is otherwise
  // valid JSON, so depth alone can make it fail.
  const auto at_depth = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  ASSERT_TRUE(decode_call(json, bytes(at_depth(512))));

  const auto deep = decode_call(json, bytes(at_depth(513)));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().text, "the call's arguments are not valid JSON: JSON nested deeper than 512 levels");
  // An object cut short, text after a complete value, and a byte that cannot begin a UTF-8
  // character. Just the common prefix is compared, because the rest of the message differs from
  // body to body.
  for (const char* body : {"{", "{\"a\":1}x", "\xff"}) {
    const auto bad = decode_call(json, bytes(body));
    ASSERT_FALSE(bad) << body;
    EXPECT_TRUE(bad.error().text.starts_with("the call's arguments are not valid JSON: ")) << bad.error().text;
  }
}

// Local pages and the own-manifest shortcut both need a caller that says where it is.
TEST(CallerIdentity, ACallThatNamesNoWindowWebViewOrOriginIsRefused) {
  static constexpr std::string_view kAny[] = {"*"};
  // The wildcards match a named window and webview, so where the plugin key is refused below, the
  // empty field is the cause and not a lack of grants.
  static const framework::GrantDef kGrants[] = {{.key = "plugin:app|name", .windows = kAny, .webviews = kAny}};
  for (const bool own_manifest : {true, false}) {
    auto table = framework::AccessTable::build(kGrants, {}, own_manifest);
    ASSERT_TRUE(table);
    for (const std::string_view key : {"plugin:app|name", "own_command"}) {
      // The plugin key has a grant and passes under both settings. own_command has none: it passes
      // when own_manifest is false and is refused when it is true, so one of the four combinations
      // expects false.
      EXPECT_EQ(table->allows(key, "main", "main", framework::kAppOrigin), key.starts_with("plugin:") || !own_manifest);
      // From here one field at a time is left empty. With own_manifest false, own_command passes
      // without a grant, so these lines also prove that the shortcut does not skip the identity
      // check.
      EXPECT_FALSE(table->allows(key, "", "main", framework::kAppOrigin)) << key;
      EXPECT_FALSE(table->allows(key, "main", "", framework::kAppOrigin)) << key;
      EXPECT_FALSE(table->allows(key, "main", "main", "")) << key;
    }
  }

  // The same rule seen through a whole application: the request sets nothing but the command,
  // leaving window, webview and origin at their defaults.
  testing::TestApp t;
  framework::InvokeRequest unsaid;
  unsaid.cmd = "plugin:app|name";
  const auto answer = testing::invoke(t, std::move(unsaid));
  EXPECT_EQ(answer.kind, framework::InvokeResponse::Kind::Reject);
  EXPECT_EQ(answer.json, "Command plugin:app|name not allowed by ACL");
  // The counterpart with a named caller gets a JSON answer, which shows that the command exists
  // and that the refusal above came from the caller.
  EXPECT_EQ(testing::invoke(t, testing::request("plugin:app|name")).kind, framework::InvokeResponse::Kind::Json);
}

// A caller that may not call the command learns nothing from how its body would decode.
TEST(FrontDoor, TheAccessCheckComesBeforeTheBodyIsDecoded) {
  testing::TestApp t(run::make_builder());
  struct Case {
    std::string window, origin, error;
  };
  const std::string app_origin(framework::kAppOrigin);
  const std::string refused = "Command leave_app not allowed by ACL";
  // All four calls carry the same broken body "{". The first three fail on origin, window and
  // missing origin and must read alike; the last passes the access check and is the one that gets
  // to see the parse error.
  const std::vector<Case> cases = {
      {"main", "https://drov.example", refused},
      {"doc-docs-1", app_origin, refused},
      {"main", "", refused},
      {"main", app_origin,
       "the call's arguments are not valid JSON: parse error at line 1, column 2: syntax error while parsing "
       "object key - unexpected end of input; expected string literal"},
  };
  for (const auto& c : cases) {
    const auto answer = testing::invoke(t, framework::PageCall{.cmd = "leave_app",
                                                               .headers = {{"Content-Type", "application/json"}},
                                                               .body = bytes("{"),
                                                               .window = c.window,
                                                               .webview = c.window,
                                                               .origin = c.origin});
    EXPECT_EQ(answer.kind, framework::InvokeResponse::Kind::Reject) << c.window << " " << c.origin;
    EXPECT_EQ(answer.json, c.error) << c.window << " " << c.origin;
  }
}

// kTwice holds the name once. The second offer is the command the application brings itself, the
// one the CallerIdentity test gets an answer from.
TEST(FrontDoor, ANameOfferedTwiceEndsTheBuild) {
  static constexpr framework::Command kTwice[] = {
      {"plugin:app|name", +[](framework::App&, const framework::InvokeRequest&, const framework::Responder&) {}}};
  framework::Builder builder;
  builder.commands(kTwice);
  try {
    testing::TestApp t(std::move(builder));
    // Without this line a build that raised no error would let the test pass.
    ADD_FAILURE() << "the build went through";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "the command plugin:app|name is offered twice");
  }
}

// Runs the scripted desktop over `input` with two extra commands whose answers and event are
// built in a non-alphabetical key order; returns what it wrote.
std::string run_headless(const std::string& input) {
  std::istringstream in(input);
  std::ostringstream out;
  // The platform works on both streams by reference, so they are declared before it and outlive
  // it.
  headless::HeadlessPlatform platform({}, in, out, std::make_unique<testing::FakeKeyring>());
  auto ctx = run::build_context(framework::embedded_asset_table(), {});
  if (!ctx) throw std::runtime_error(ctx.error().text);
  static constexpr std::string_view kMain[] = {"main"};
  // A copy of the application's own grants, because two more are appended. They name the window
  // main alone, which is why a call with an empty window is refused.
  std::vector<framework::GrantDef> allowed(acl::allowed().begin(), acl::allowed().end());
  for (const std::string_view key : {"ordered_answer", "ordered_refusal"})
    allowed.push_back({.key = key, .windows = kMain});
  // With true as the last argument the application's own commands need a grant, so the probe
  // commands would be refused without the two entries added above.
  auto access = framework::AccessTable::build(allowed, acl::denied(), true);
  if (!access) throw std::runtime_error(access.error().text);
  // The authority has to be replaced before build takes the startup data over by move.
  ctx->startup.authority = std::make_shared<const framework::Authority>(acl::manifest_table(), std::move(*access));

  using Call = const framework::InvokeRequest&;
  using Answer = const framework::Responder&;
  static constexpr framework::Command kProbes[] = {
      {"ordered_answer",
       +[](framework::App& app, Call call, Answer r) {
         app.emit("probe", OrderedJson{{"zeta", 1}, {"alpha", {{"y", true}, {"x", false}}}});
         // Text payloads, with and without characters the line must escape.
         app.emit("probe-text", OrderedJson("QUJD+/9=~ <a> ok"));
         app.emit("probe-text", OrderedJson("quote \" back \\ tab \t del \x7f \xc3\xa9"));
         // The answer's own keys keep the order written here, but the arguments come from
         // call.json(), whose keys are sorted. A call without JSON arguments would have nothing to
         // dereference.
         r.resolve(OrderedJson{{"name", "n"}, {"message", "m"}, {"code", 7}, {"args", *call.json()}});
       }},
      {"ordered_refusal",
       +[](framework::App&, Call, Answer r) { r.reject(OrderedJson{{"code", "E_NOPE"}, {"message", "refused"}}); }},
  };
  framework::Builder builder;
  builder.commands(kProbes);
  auto app = builder.build(std::move(ctx->startup), platform);
  if (!app) throw std::runtime_error(app.error().text);
  (*app)->run([](framework::App&, const framework::RunEvent&) {});
  // Read after the run has come to the end of the input, when the answers and events have been
  // written.
  return out.str();
}

// Feeds three calls, one to a line, and searches the output for each expected line, so other
// notices and the order between lines do not matter.
TEST(HeadlessOutput, AnswersRefusalsAndEventsKeepTheirBuiltKeyOrder) {
  const std::string out = run_headless(
      R"({"op":"invoke","id":1,"cmd":"ordered_answer","args":{"b":2,"a":1}})"
      "\n"
      R"({"op":"invoke","id":2,"cmd":"ordered_refusal"})"
      "\n"
      R"({"op":"invoke","id":3,"cmd":"ordered_answer","window":""})"
      "\n");
  EXPECT_NE(out.find(R"({"notice":"event","name":"probe","payload":{"zeta":1,"alpha":{"y":true,"x":false}},"target":"all"})"),
            std::string::npos)
      << out;
  // Slashes, angle brackets, the DEL byte and the two bytes of the accented letter go out as they
  // are; the quote, the backslash and the tab are escaped.
  for (const std::string_view line :
       {R"({"notice":"event","name":"probe-text","payload":"QUJD+/9=~ <a> ok","target":"all"})",
        "{\"notice\":\"event\",\"name\":\"probe-text\",\"payload\":\"quote \\\" back \\\\ tab \\t del \x7f \xc3\xa9\","
        "\"target\":\"all\"}"})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  // The arguments went in as b, a and come back as a, b, while name, message, code and args stay
  // in built order.
  EXPECT_NE(out.find(R"({"id":1,"ok":true,"json":{"name":"n","message":"m","code":7,"args":{"a":1,"b":2}}})"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(R"({"id":2,"ok":false,"error":{"code":"E_NOPE","message":"refused"}})"), std::string::npos)
      << out;
  EXPECT_NE(out.find(R"({"id":3,"ok":false,"error":"Command ordered_answer not allowed by ACL"})"), std::string::npos)
      << out;
}

// The scripted desktop writes event batches straight to its standard output's file: the same
// bytes as through the stream, for more events than one gathering write takes, a name that
// needs escaping and a payload larger than a pipe.
TEST(HeadlessOutput, EventBatchesWrittenToTheFileMatchTheStreamsLines) {
  std::vector<std::string> payloads;
  std::vector<framework::RawEvent> events;
  // Payloads are finished JSON strings, quotes included. Number i has i * 7 letters: none at 0,
  // which gives the bare "" looked for at the end, and 2793 at 399.
  for (int i = 0; i < 400; ++i) payloads.push_back('"' + std::string(static_cast<std::size_t>(i) * 7, 'A' + i % 26) + '"');
  payloads.push_back('"' + std::string(3u << 20, 'z') + '"');
  payloads.push_back(R"({"conn":1,"status":"connected"})");
  for (std::size_t i = 0; i < payloads.size(); ++i)
    events.push_back({i % 3 == 0 ? "morva://ws-bin" : i % 3 == 1 ? "morva://ws" : "quote \" name", payloads[i]});

  std::ostringstream through_stream;
  headless::Output by_stream(through_stream);
  by_stream.open(std::nullopt);
  by_stream.write_events(events);
  // A second, short batch shows that writing goes on after the first one instead of starting over.
  by_stream.write_events(std::span(events).first(2));

  const int fd = memfd_create("events", 0);
  ASSERT_GE(fd, 0);
  std::ostringstream unused;
  headless::Output by_file(unused);
  // The descriptor is set before open, and then the same calls follow as for the stream, so the
  // two outputs can differ in nothing but the way they write.
  by_file.write_events_to(fd);
  by_file.open(std::nullopt);
  by_file.write_events(events);
  by_file.write_events(std::span(events).first(2));
  // The new file starts empty at offset 0 and the writes move the offset, so its position is the
  // number of bytes written. pread then reads from the start without moving it.
  std::string written(static_cast<std::size_t>(lseek(fd, 0, SEEK_CUR)), '\0');
  ASSERT_EQ(pread(fd, written.data(), written.size(), 0), static_cast<ssize_t>(written.size()));
  close(fd);

  // No byte may take the stream's way once a descriptor is set, or lines would be missing from the
  // file.
  EXPECT_TRUE(unused.str().empty());
  EXPECT_EQ(written.size(), through_stream.str().size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print more than three megabytes twice.
  EXPECT_TRUE(written == through_stream.str());
  // Two outputs could agree and both be wrong, so the first line is also checked against fixed
  // text.
  const std::string_view first = R"({"notice":"event","name":"morva://ws-bin","payload":"","target":"all"})" "\n";
  EXPECT_EQ(written.substr(0, first.size()), first);
}

}  // namespace
}  // namespace morva
