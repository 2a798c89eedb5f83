/*
 * Checks how release settings become the application's configuration tree, and how window settings
 * are read from and written to JSON. Most tests take compiled_settings(), sometimes change it with
 * apply_overrides, pass it through tree() and compare the result with literal values. The security
 * policy and the plugin sections are tested with compiled and with overridden settings, to show
 * that the values really come from the settings. The remaining tests cover package information
 * taken from the tree, the default icon's pixels and the strictness of the window reader.
 */
#include "config/config_tree.h"

#include <gtest/gtest.h>

#include "base/version.h"
#include "config/config_text.h"

namespace morva::config_tree {
namespace {

using framework::AppConfig;
using framework::WindowConfig;
using release_settings::ReleaseSettings;

// An ASSERT cannot be used in a function that returns a value, so a failure is recorded with
// EXPECT and empty settings are handed back to let the caller finish. The streamed error() is
// evaluated only when the check fails.
ReleaseSettings compiled_settings() {
  auto settings = release_settings::compiled();
  EXPECT_TRUE(settings) << settings.error();
  return settings.value_or(ReleaseSettings{});
}

// Builds from the compiled settings unless others are given. As above, a failed build is recorded
// and an empty AppConfig returned, so later mismatches in the same test may just follow from that
// first failure.
AppConfig tree(const ReleaseSettings& settings = compiled_settings()) {
  auto config = build(settings);
  EXPECT_TRUE(config) << config.error().text;
  return config.value_or(AppConfig{});
}

// Key order inside a plugin section carries no meaning.
Json plain(const OrderedJson& j) { return Json::parse(j.dump()); }

TEST(ContentSecurityPolicy, IsTheThirteenDirectivesForTheCompiledHosts) {
  // The literals join into one string and are compared byte for byte, so the order of directives
  // and sources, the spaces and the missing final semicolon all count. Hosts differ in the schemes
  // they get: the work socket host has only wss, the mail host only https, and the API hosts both.
  EXPECT_EQ(content_security_policy(compiled_settings()),
            "default-src 'self'; "
            "script-src 'self' 'wasm-unsafe-eval' https://checkout.pay.example; "
            "style-src 'self' 'unsafe-inline'; "
            "img-src 'self' data: blob: https:; "
            "font-src 'self' data:; "
            "connect-src 'self' ipc: http://ipc.localhost https://ipc.localhost data: "
            "https://api.drov.example wss://api.drov.example wss://sfu.drov.example https://sfu.drov.example "
            "https://mediator.drov.example wss://mediator.drov.example https://api.drov-work.example "
            "wss://api.drov-work.example wss://ws.drov-work.example https://sfu.drov-work.example "
            "wss://sfu.drov-work.example https://mail.drov-work.example; "
            "media-src 'self' blob: https:; "
            "worker-src 'self' blob:; "
            "frame-src 'self' blob: https://api.pay.example https://checkout.pay.example; "
            "object-src 'none'; "
            "base-uri 'self'; "
            "form-action 'self'; "
            "frame-ancestors 'none'");
}

TEST(ContentSecurityPolicy, FollowsOverriddenHostsInTheirPlaces) {
  // One distinct host per role, so a source in the wrong place shows.
  auto settings = release_settings::apply_overrides(compiled_settings(), {{"hosts", {
      {"paymentCheckout", "co.p"}, {"paymentApi", "api.p"}, {"productApi", "api.d"},
      {"productSfu", "sfu.d"}, {"identityMediator", "med.d"}, {"workApi", "api.w"},
      {"workWs", "ws.w"}, {"workSfu", "sfu.w"}, {"workMail", "mail.w"}}}});
  ASSERT_TRUE(settings) << settings.error();
  // One setting can feed several places: co.p appears under script-src and frame-src, and api.d
  // appears twice under connect-src, once per scheme. api.p belongs to frame-src only.
  EXPECT_EQ(content_security_policy(*settings),
            "default-src 'self'; script-src 'self' 'wasm-unsafe-eval' https://co.p; "
            "style-src 'self' 'unsafe-inline'; img-src 'self' data: blob: https:; font-src 'self' data:; "
            "connect-src 'self' ipc: http://ipc.localhost https://ipc.localhost data: https://api.d "
            "wss://api.d wss://sfu.d https://sfu.d https://med.d wss://med.d https://api.w wss://api.w "
            "wss://ws.w https://sfu.w wss://sfu.w https://mail.w; media-src 'self' blob: https:; "
            "worker-src 'self' blob:; frame-src 'self' blob: https://api.p https://co.p; object-src 'none'; "
            "base-uri 'self'; form-action 'self'; frame-ancestors 'none'");
  // The tree must carry the policy for the settings it was built from, not the one for the
  // compiled hosts.
  EXPECT_EQ(tree(*settings).security.csp, content_security_policy(*settings));
}

TEST(ConfigTree, HasTheProductIdentityAndSections) {
  auto config = tree();
  EXPECT_EQ(config.product_name, "Drov");
  EXPECT_EQ(config.version, "0.1.14");
  EXPECT_EQ(config.identifier, "inc.drov.morva");
  EXPECT_FALSE(config.page_global_interface);
  EXPECT_FALSE(config.macos_private_interface);
  EXPECT_FALSE(config.linux_application_id);
  // Compared with the function's result and not a literal, since the exact text is already fixed
  // by the policy tests.
  EXPECT_EQ(config.security.csp, content_security_policy(compiled_settings()));
  EXPECT_FALSE(config.security.freeze_prototype);
  EXPECT_FALSE(config.security.dangerous_disable_asset_csp_modification);
  EXPECT_FALSE(config.security.asset_protocol_enabled);
  EXPECT_TRUE(config.security.capabilities.empty());
  EXPECT_EQ(config.dev_url, "http://localhost:3100/");
  EXPECT_EQ(config.bundle_icons,
            (std::vector<std::string>{"icons/drov/32x32.png", "icons/drov/128x128.png", "icons/drov/128x128@2x.png",
                                      "icons/drov/icon.icns", "icons/drov/icon.ico"}));
}

// The flags say what they switch, and all three stay off: the page reaches native code only
// through the command bridge.
TEST(ConfigTree, ApplicationFlagsAreNamedForWhatTheySwitchAndOff) {
  // Reads the raw app.json text instead of the built tree. Every boolean directly under "app" is
  // collected, so an extra switch fails the comparison even when it is off.
  const auto app = Json::parse(config_text::get("app.json")).at("app");
  Json flags = Json::object();
  for (const auto& [key, value] : app.items())
    if (value.is_boolean()) flags[key] = value;
  EXPECT_EQ(flags, (Json{{"pageGlobalInterface", false}, {"macosPrivateInterface", false},
                         {"linuxApplicationId", false}}));
}

TEST(ConfigTree, MainWindowIsTheOnlyEntry) {
  auto config = tree();
  ASSERT_EQ(config.windows.size(), 1u);
  // window() gives a null pointer for an unknown label, so the result is asserted before it is
  // dereferenced below. Document windows have no entry in the tree.
  const auto* main = config.window("main");
  ASSERT_TRUE(main);
  EXPECT_FALSE(config.window("doc-x"));

  // Starts from a default WindowConfig and sets only what is listed, so the fields left out are
  // expected to hold their defaults in main as well.
  WindowConfig expected;
  expected.label = "main";
  expected.create = false;
  expected.url = "channel/";
  expected.title = "Drov";
  expected.width = 1280;
  expected.height = 800;
  expected.min_width = 960;
  expected.min_height = 600;
  expected.center = true;
  expected.title_bar_style = "Overlay";
  expected.hidden_title = true;
  expected.traffic_light_position = {14, 18};
  expected.background_color = framework::Rgba{13, 13, 16, 255};
  expected.drag_drop_enabled = false;
  expected.zoom_hotkeys_enabled = true;
  expected.use_https_scheme = true;
  expected.background_throttling = "disabled";
  expected.scroll_bar_style = "fluentOverlay";
  EXPECT_EQ(*main, expected);

  // The stored defaults are written out, the absent keys are not.
  OrderedJson j = *main;
  for (const char* key : {"resizable", "shadow", "generalAutofillEnabled", "disableInputAccessoryView", "incognito"})
    EXPECT_TRUE(j.contains(key)) << key;
  for (const char* key : {"x", "y", "maxWidth", "maxHeight"}) EXPECT_FALSE(j.contains(key)) << key;
  // The exact count catches a key that starts or stops being written without being named in the
  // two loops above.
  EXPECT_EQ(j.size(), 42u);
}

TEST(ConfigTree, PluginSectionsCarryTheReleaseValues) {
  auto settings = compiled_settings();
  auto config = tree(settings);
  ASSERT_EQ(config.plugins.size(), 3u);
  const std::vector<std::string> prefixes = {"/join", "/invite", "/link", "/devices/add"};
  // plain() matters here: OrderedJson keeps insertion order and compares with it, while Json sorts
  // its keys. Array order still counts, so the two web domains must come before the entry for the
  // app's own scheme, which has no host or path prefixes.
  EXPECT_EQ(plain(*config.plugin("deep-link")),
            Json({{"desktop", {{"schemes", {"morva", "inc.drov.morva"}}}},
                  {"mobile",
                   {{{"appLink", true}, {"host", "drov.example"}, {"pathPrefix", prefixes}, {"scheme", {"https"}}},
                    {{"appLink", true}, {"host", "drov-work.example"}, {"pathPrefix", prefixes}, {"scheme", {"https"}}},
                    {{"appLink", false}, {"scheme", {"inc.drov.morva"}}}}}}));
  // The key is taken from the same settings the tree was built from, so replacing the release key
  // needs no change here.
  EXPECT_EQ(plain(*config.plugin("updater")),
            Json({{"pubkey", settings.release_key}, {"requireSignedVersion", true}}));
  EXPECT_EQ(plain(*config.plugin("webBundle")),
            Json({{"base", "https://drov.example/updates"}, {"channel", "stable"}}));
  // A section that is not configured comes back as null, not as an empty object.
  EXPECT_FALSE(config.plugin("push"));

  // Two domains are replaced in order, the first going to mobile entry 0 and the second to entry
  // 1. The update base keeps its port and path unchanged.
  auto other = release_settings::apply_overrides(
      settings, {{"webDomains", {"one.test", "two.test"}}, {"updateBase", "https://one.test:8443/u"}});
  ASSERT_TRUE(other) << other.error();
  auto changed = tree(*other);
  EXPECT_EQ(changed.plugin("deep-link")->at("mobile").at(0).at("host"), "one.test");
  EXPECT_EQ(changed.plugin("deep-link")->at("mobile").at(1).at("host"), "two.test");
  EXPECT_EQ(changed.plugin("webBundle")->at("base"), "https://one.test:8443/u");
}

TEST(PackageInfo, ComesFromTheTree) {
  auto info = package_info(tree());
  ASSERT_TRUE(info) << info.error().text;
  EXPECT_EQ(info->name, "Drov");
  EXPECT_EQ(info->version.major, 0u);
  EXPECT_EQ(info->version.minor, 1u);
  EXPECT_EQ(info->version.patch, 14u);
  EXPECT_EQ(info->version.pre, "");
  EXPECT_EQ(info->version.build, "");
  EXPECT_EQ(info->authors, "");
  // The dash is written as its three UTF-8 bytes. The space after \x94 also ends the escape, which
  // would otherwise take in any hex digits that followed.
  EXPECT_EQ(info->description, "Morva \xe2\x80\x94 Secure Team Communication (Native App)");
  // The size is in bytes: 46 characters, with the dash counting as three, give 48.
  EXPECT_EQ(info->description.size(), 48u);
  EXPECT_EQ(info->crate_name, "morva-app");

  AppConfig broken;
  // "0.1" has no patch number. The refusal must come back as an error that quotes the rejected
  // text, so the bad value can be found.
  broken.version = "0.1";
  auto refused = package_info(broken);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text.find("\"0.1\" is not a semantic version"), std::string::npos);
}

// The version is written once, as the build's; the compiled-in tree carries the same.
TEST(PackageInfo, VersionIsTheProgramsOwn) {
  EXPECT_EQ(tree().version, base::kProgramVersion);
  auto info = package_info(tree());
  ASSERT_TRUE(info) << info.error().text;
  // Parsing the version and printing it again must give the same text, so no part may be lost or
  // normalised on the way.
  EXPECT_EQ(info->version.to_string(), base::kProgramVersion);
}

TEST(DefaultWindowIcon, IsThirtyTwoSquareRgba) {
  auto icon = default_window_icon();
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  // 32 x 32 pixels at four bytes each make 4096. The size is asserted first because the lines
  // below index into the buffer.
  ASSERT_EQ(icon.rgba.size(), 4096u);
  // Byte 3 is the alpha of the top left pixel, as the bytes run red, green, blue, alpha.
  EXPECT_EQ(icon.rgba[3], 0) << "rounded corner is transparent";
  // Row 16, column 2 is pixel 16 * 32 + 2 = 514. Its bytes start at 2056, so its alpha is byte
  // 2059.
  EXPECT_EQ(icon.rgba[(16 * 32 + 2) * 4 + 3], 255) << "the mark is opaque";
}

TEST(WindowConfigJson, RoundTripsEveryKey) {
  WindowConfig w;
  w.label = "doc-x";
  w.min_width = 1.5;
  w.max_height = 900;
  w.x = -20;
  // Zero is a real position and must survive the round trip; treating it as unset would lose the
  // key.
  w.y = 0;
  w.traffic_light_position = {1, 2};
  w.background_color = framework::Rgba{0, 128, 255, 7};
  w.incognito = true;
  OrderedJson j = w;
  // The two compound values have different shapes: a colour is an array of four numbers, a
  // position an object with x and y. The reader accepts just these shapes, as the refusals below
  // show.
  EXPECT_EQ(j.at("backgroundColor"), OrderedJson::array({0, 128, 255, 7}));
  EXPECT_EQ(j.at("trafficLightPosition"), OrderedJson({{"x", 1}, {"y", 2}}));
  EXPECT_EQ(framework::window_from_json(j), w);
  // A missing key leaves its field at the default, so an empty object is valid input.
  EXPECT_EQ(framework::window_from_json(OrderedJson::object()), WindowConfig{});
}

// Each text is valid JSON, so the refusal comes from window_from_json and not from the parser.
// Null does not stand for an absent key, 1 is not taken as true, and a colour needs four whole
// numbers no greater than 255. A position with only x is refused too, not filled in.
TEST(WindowConfigJson, RefusesWhatItDoesNotKnow) {
  for (const char* text : {
           R"({"lable": "main"})",
           R"({"width": "800"})",
           R"({"center": 1})",
           R"({"minWidth": null})",
           R"({"backgroundColor": [13, 13, 16]})",
           R"({"backgroundColor": [13, 13, 16, 256]})",
           R"({"backgroundColor": [13, 13, 16.5, 255]})",
           R"({"backgroundColor": "#0D0D10"})",
           R"({"trafficLightPosition": [14, 18]})",
           R"({"trafficLightPosition": {"x": 14}})",
           R"([])",
       }) {
    auto read = framework::window_from_json(OrderedJson::parse(text));
    ASSERT_FALSE(read) << text;
    // Failures are returned as errors whose text keeps the JSON library's own exception format,
    // including for the unknown key, which is reported as an other_error with id 501.
    EXPECT_TRUE(read.error().text.starts_with("[json.exception.")) << read.error().text;
  }
  EXPECT_EQ(framework::window_from_json(OrderedJson::parse(R"({"lable": "main"})")).error().text,
            "[json.exception.other_error.501] unknown window key \"lable\"");
  EXPECT_EQ(framework::window_from_json(OrderedJson::parse(R"({"width": "800"})")).error().text,
            "[json.exception.type_error.302] type must be number, but is string");
}

}  // namespace
}  // namespace morva::config_tree
