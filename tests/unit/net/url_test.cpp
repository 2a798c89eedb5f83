#include "net/url.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

namespace {

using morva::url::parse;
using morva::url::parse_form_urlencoded;
using morva::url::Url;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Inputs on which this parser deliberately answers differently from Node 20's URL.
struct Deviation {
  std::string_view input;
  std::string_view base;
  std::optional<std::string_view> href;  // none: refused
};

constexpr Deviation kDeviations[] = {
    // libidn2 adds IDNA2008's refusals to UTS 46: symbols, a hyphen at either end or in third
    // and fourth place of a label that needs IDNA, and A-labels over 63 bytes.
    {"http://☃.net/", "", std::nullopt},
    {"http://xn--n3h.net/", "", std::nullopt},
    {"http://-münchen.de/", "", std::nullopt},
    {"http://mü--nchen.de/", "", std::nullopt},
    {"http://ü*b.com/", "", std::nullopt},
    {"http://üüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüü.de/", "", std::nullopt},
    // An "xn--" label that decodes to ASCII only is invalid in UTS 46 since 15.1; Node 20 predates
    // that.
    {"http://xn--ss-.de/", "", std::nullopt},
    // Node 20 skips the bidi rules for a label that does not start right-to-left: "a" or "1"
    // before a right-to-left letter or an Arabic-Indic digit fails them, and so does a label that
    // starts with such a digit.
    {"https://a\u05d0.com/", "", std::nullopt},
    {"https://1\u05d0.com/", "", std::nullopt},
    {"https://a\u0661.com/", "", std::nullopt},
    {"https://\u0661.com/", "", std::nullopt},
    // When ".." empties a non-special path, Node 20 drops the empty segment the Standard appends
    // after it, and its "foo:/.." gives "foo:", which reads back as an opaque path.
    {"morva://docs/..", "", "morva://docs/"},
    {"foo://h/..", "", "foo://h/"},
    {"foo://h/%2e%2E", "", "foo://h/"},
    {"foo://h/..?q", "", "foo://h/?q"},
    {"foo://h/a/../..#f", "", "foo://h/#f"},
    {"foo:/..", "", "foo:/"},
    {"foo:/a/../..", "", "foo:/"},
    {"../..", "morva://docs/a/b", "morva://docs/"},
    // Against a base with an opaque path only a lone fragment resolves; Node 20 resolves anything
    // that holds a "#" somewhere ("about:blank/x#f").
    {"x#f", "about:blank", std::nullopt},
    {"?x#", "about:blank", std::nullopt},
    {"/#a", "about:blank", std::nullopt},
};

const Deviation* find_deviation(std::string_view input, std::string_view base) {
  for (const auto& d : kDeviations)
    if (d.input == input && d.base == base) return &d;
  return nullptr;
}

// url_fixtures.json holds what Node's URL makes of each input (gen_url_fixtures.mjs).
const nlohmann::json& fixtures() {
  static const nlohmann::json parsed = [] {
    std::ifstream in(std::filesystem::path(MORVA_SOURCE_DIR) / "tests/unit/net/url_fixtures.json");
    return nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
  }();
  return parsed;
}

std::optional<Url> parse_entry(const nlohmann::json& entry) {
  const auto input = entry.at("input").get<std::string>();
  if (!entry.contains("base")) return parse(input);
  const auto base = parse(entry.at("base").get<std::string>());
  if (!base) return std::nullopt;
  return parse(input, &*base);
}

std::map<std::string, std::string> fields_of(const Url& url) {
  return {
      {"href", url.href()},
      {"protocol", url.scheme + ':'},
      {"username", url.username},
      {"password", url.password},
      {"host", url.host_string()},
      {"hostname", url.host.value_or("")},
      {"port", url.port ? std::to_string(*url.port) : ""},
      {"pathname", url.pathname()},
      {"search", url.search()},
      {"hash", url.hash()},
      {"origin", url.origin()},
  };
}

TEST(UrlParse, AgreesWithNode) {
  ASSERT_TRUE(fixtures().is_array()) << "url_fixtures.json is missing or broken";
  ASSERT_GT(fixtures().size(), 500u);
  for (const auto& entry : fixtures()) {
    const auto input = entry.at("input").get<std::string>();
    const auto base = entry.value("base", "");
    SCOPED_TRACE("input \"" + input + "\" base \"" + base + "\"");
    const auto url = parse_entry(entry);
    if (const auto* deviation = find_deviation(input, base)) {
      const auto href = url ? std::optional(url->href()) : std::nullopt;
      EXPECT_EQ(href, deviation->href);
      EXPECT_NE(entry.value("href", ""), deviation->href.value_or("")) << "Node agrees now: drop the deviation";
      continue;
    }
    if (entry.contains("failure")) {
      EXPECT_FALSE(url) << url->href();
      continue;
    }
    if (!url) {
      ADD_FAILURE() << "refused, Node gives " << entry.at("href");
      continue;
    }
    for (const auto& [field, value] : fields_of(*url)) EXPECT_EQ(value, entry.at(field).get<std::string>()) << field;
  }
}

TEST(UrlParse, ReadingTheHrefBackGivesTheSameUrl) {
  for (const auto& entry : fixtures()) {
    const auto url = parse_entry(entry);
    if (!url) continue;
    const auto again = parse(url->href());
    ASSERT_TRUE(again) << url->href();
    EXPECT_EQ(*again, *url) << url->href();
  }
}

// What the getters flatten: an absent host, query or fragment against an empty one.
TEST(UrlParse, AbsentAndEmptyComponentsStayApart) {
  const auto custom = parse("inc.drov.morva:/auth/identity?flow=a&code=b");
  ASSERT_TRUE(custom);
  EXPECT_EQ(custom->host, std::nullopt);
  EXPECT_EQ(custom->port, std::nullopt);
  EXPECT_EQ(custom->path, "/auth/identity");
  EXPECT_FALSE(custom->opaque_path);
  EXPECT_EQ(custom->query, "flow=a&code=b");

  const struct {
    std::string_view input;
    std::optional<std::string> host, query, fragment;
    bool opaque_path;
  } cases[] = {
      {"inc.drov.morva:///auth/identity", "", {}, {}, false},
      {"inc.drov.morva://auth/identity", "auth", {}, {}, false},
      {"morva://docs/x", "docs", {}, {}, false},
      {"morva:docs", {}, {}, {}, true},
      {"mailto:", {}, {}, {}, true},
      {"mailto:?", {}, "", {}, true},
      {"file:///x", "", {}, {}, false},
      {"file://localhost/x", "", {}, {}, false},
      {"https://a/", "a", {}, {}, false},
      {"https://a/?#", "a", "", "", false},
      {"about:blank#", {}, {}, "", true},
  };
  for (const auto& c : cases) {
    const auto url = parse(c.input);
    ASSERT_TRUE(url) << c.input;
    EXPECT_EQ(url->host, c.host) << c.input;
    EXPECT_EQ(url->query, c.query) << c.input;
    EXPECT_EQ(url->fragment, c.fragment) << c.input;
    EXPECT_EQ(url->opaque_path, c.opaque_path) << c.input;
  }
}

TEST(UrlParse, PortIsDroppedOnlyWhenItIsTheSchemesDefault) {
  const struct {
    std::string_view input;
    std::optional<std::uint16_t> port;
  } cases[] = {
      {"http://127.0.0.1:80/", {}},          {"http://127.0.0.1:53211/", 53211},
      {"http://127.0.0.1:0053211/", 53211},  {"https://a:443", {}},
      {"https://a:80", 80},                  {"ws://a:80", {}},
      {"wss://a:443", {}},                   {"ftp://a:21", {}},
      {"morva://docs:80/", 80},              {"http://a:0/", 0},
      {"http://a:65535/", 65535},
  };
  for (const auto& c : cases) {
    const auto url = parse(c.input);
    ASSERT_TRUE(url) << c.input;
    EXPECT_EQ(url->port, c.port) << c.input;
  }
}

// Text that a JavaScript string cannot carry, so the fixtures cannot show it.
TEST(UrlParse, BytesThatAreNotUtf8) {
  const auto url = parse("morva://docs/\xFF?\xC3#\x80");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->href(), "morva://docs/%FF?%C3#%80");
  EXPECT_FALSE(parse("http://a\xFF/"));
  EXPECT_FALSE(parse("http://a%FF/"));
  // The same in a label that goes through IDNA, and a NUL there, which a C string would hide.
  EXPECT_FALSE(parse("http://m%C3%BCnchen%FF.de/"));
  EXPECT_FALSE(parse("http://\xC3.m\xC3\xBCnchen.de/"));
  EXPECT_FALSE(parse("http://m%C3%BCnchen%00.de/"));
}

TEST(UrlParse, PathSegments) {
  EXPECT_THAT(parse("http://a/b//c/")->path_segments(), ElementsAre("b", "", "c", ""));
  EXPECT_THAT(parse("http://a")->path_segments(), ElementsAre(""));
  EXPECT_THAT(parse("morva://docs")->path_segments(), IsEmpty());
  EXPECT_THAT(parse("mailto:a/b")->path_segments(), IsEmpty());
  EXPECT_THAT(parse("file:///C:/../x")->path_segments(), ElementsAre("C:", "x"));
}

TEST(UrlParse, HostileShapesEndWithAnAnswer) {
  const std::string deep = "http://a/" + std::string(100000, '/') + std::string(100000, '.');
  EXPECT_TRUE(parse(deep));
  std::string climb = "http://a";
  for (int i = 0; i < 50000; ++i) climb += "/b/..";
  EXPECT_EQ(parse(climb)->href(), "http://a/");
  // Every "@" but the last belongs to the user name.
  std::string at_signs;
  for (int i = 0; i < 4999; ++i) at_signs += "%40";
  EXPECT_EQ(parse("http://" + std::string(5000, '@') + "h/")->username, at_signs);
  // Long hosts that need IDNA: refused, or mapped down to a short label.
  std::string umlauts;
  for (int i = 0; i < 100000; ++i) umlauts += "\u00fc";
  EXPECT_FALSE(parse("http://" + umlauts + "/"));
  std::string ignored;
  for (int i = 0; i < 100000; ++i) ignored += "\u00ad";
  EXPECT_EQ(parse("http://" + ignored + "\u00fc." + std::string(100000, 'a') + "/")->host,
            "xn--tda." + std::string(100000, 'a'));
  std::string nested = "https://a/";
  for (int i = 0; i < 1000; ++i) nested = "blob:" + nested;
  EXPECT_EQ(parse(nested)->origin(), "null");
}

TEST(FormUrlencoded, PairsAreSplitAndDecoded) {
  const struct {
    std::string_view in;
    Pairs out;
  } cases[] = {
      {"", {}},
      {"flow=abc&code=def", {{"flow", "abc"}, {"code", "def"}}},
      {"&&id=spc_a&&", {{"id", "spc_a"}}},
      {"a+b=c+d", {{"a b", "c d"}}},
      {"%2B=%26%3D", {{"+", "&="}}},  // escapes decoded after "+" and the separators
      {"a", {{"a", ""}}},
      {"=b", {{"", "b"}}},
      {"a=b=c", {{"a", "b=c"}}},
      {"a=%zz%4", {{"a", "%zz%4"}}},
      {"id=spc%5Fx", {{"id", "spc_x"}}},
      {"a=%FF%C3%A9", {{"a", "\xEF\xBF\xBD\xC3\xA9"}}},
      {"flow=1&flow=2", {{"flow", "1"}, {"flow", "2"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_form_urlencoded(c.in), c.out) << c.in;
}

}  // namespace
