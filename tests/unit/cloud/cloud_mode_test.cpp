/*
 * Checks which API addresses are accepted, how request paths are joined to them, and when a cookie
 * header is given. An address must first pass as one of the origins built from the domain list; a
 * CloudMode made from it then resolves paths and holds the cookie jar. Refusals are compared by
 * their full text, so a change of wording shows up here.
 */
#include "cloud/cloud_mode.h"

#include <gtest/gtest.h>

#include "cloud/app_service.h"

namespace morva::cloud_mode {
namespace {

const std::vector<std::string> kDomains = {"drov.example", "drov-work.example"};

// Folds both outcomes into one string so a table can hold them; the "ok " in front keeps an
// accepted address from being mistaken for an error text.
std::string checked(std::string_view text) {
  auto r = app_service::check_api_base(text, kDomains);
  return r ? "ok " + r->href() : r.error().text;
}

TEST(ApiBase, OnlyTheFourSecureOriginsPass) {
  // Two domains give four origins, first the bare ones and then the same with api. in front.
  EXPECT_EQ(app_service::allowed_api_origins(kDomains),
            (std::vector<std::string>{"https://drov.example", "https://drov-work.example", "https://api.drov.example",
                                      "https://api.drov-work.example"}));
  struct Case {
    const char* text;
    std::string expected;
  };
  // Blanks around the text, upper case and the default port 443 are normalized away, while 8443
  // makes another origin. A bare ? or # is refused although nothing follows it. Plain http to
  // localhost gets past the https rule and fails only at the origin list, hence its different
  // message.
  for (const auto& [text, expected] : std::vector<Case>{
           {"https://api.drov.example", "ok https://api.drov.example/"},
           {"  https://drov-work.example/ \n", "ok https://drov-work.example/"},
           {"HTTPS://API.DROV-WORK.EXAMPLE", "ok https://api.drov-work.example/"},
           {"https://drov.example:443", "ok https://drov.example/"},
           {"https://drov.example:8443", "api_url https://drov.example:8443 is not a Drov API origin"},
           {"https://api.drov.example/x", "api_url must be an origin with no path, query or credentials (got https://api.drov.example/x)"},
           {"https://api.drov.example?", "api_url must be an origin with no path, query or credentials (got https://api.drov.example?)"},
           {"https://api.drov.example#", "api_url must be an origin with no path, query or credentials (got https://api.drov.example#)"},
           {"https://me@api.drov.example", "api_url must be an origin with no path, query or credentials (got https://me@api.drov.example)"},
           {" ftp://api.drov.example ", "api_url must be an http(s) origin (got  ftp://api.drov.example )"},
           {"http://api.drov.example", "api_url must use https:// (got http://api.drov.example/)"},
           {"http://localhost:8080", "api_url http://localhost:8080 is not a Drov API origin"},
           {"http://127.0.0.2", "api_url http://127.0.0.2 is not a Drov API origin"},
           {"http://[::1]", "api_url http://[::1] is not a Drov API origin"},
           {"https://evil.example", "api_url https://evil.example is not a Drov API origin"},
       }) {
    EXPECT_EQ(checked(text), expected) << text;
  }
  // Only the start is compared, because the reason after it is not fixed by this test.
  EXPECT_TRUE(checked("not a url").starts_with("api_url is not a URL: "));
  EXPECT_TRUE(app_service::require_secure_url("http://127.1.2.3/", "api_url"));
  // Loopback means a numeric 127.x.x.x address; a host name that merely begins with 127 still
  // needs https.
  EXPECT_FALSE(app_service::require_secure_url("http://127.example/", "api_url"));
}

TEST(CloudMode, PathsNeverLeaveTheOrigin) {
  // Declared before the mode that is given it, so it is destroyed after the mode.
  task::ManualClock clock;
  auto mode = CloudMode::create("https://api.drov.example", clock);
  ASSERT_TRUE(mode) << mode.error();
  auto resolved = [&](std::string_view path) {
    auto r = (*mode)->resolve(path);
    return r ? r->href() : r.error().display();
  };
  struct Case {
    const char* path;
    const char* expected;
  };
  // Dot segments stop at the root, so /a/../../b becomes /b. An @ is allowed in the query but not
  // in the path. A leading // would name another host, and URL parsers read a backslash in an
  // https address as a slash, so both are refused before joining. The refusal quotes the path with
  // its special characters escaped.
  for (const auto& [path, expected] : std::initializer_list<Case>{
           {"/pq/batch", "https://api.drov.example/pq/batch"},
           {"/", "https://api.drov.example/"},
           {"/x?to=a@b#f", "https://api.drov.example/x?to=a@b#f"},
           {"/a/../../b", "https://api.drov.example/b"},
           {"", "Request refused: target must be a path starting with /: \"\""},
           {"pq/batch", "Request refused: target must be a path starting with /: \"pq/batch\""},
           {"//evil.example/x", "Request refused: target must not start with //: \"//evil.example/x\""},
           {"/a\\b", "Request refused: target must not contain a backslash: \"/a\\\\b\""},
           {"/a\nb", "Request refused: target must not contain control characters: \"/a\\nb\""},
           {"/a\x7f", "Request refused: target must not contain control characters: \"/a\\u{7f}\""},
           {"/me@evil.example", "Request refused: target path must not contain @: \"/me@evil.example\""},
       }) {
    EXPECT_EQ(resolved(path), expected) << path;
  }
}

TEST(CloudMode, CookieHeaderOnlyWhenAHeaderCanCarryIt) {
  task::ManualClock clock;
  auto mode = *CloudMode::create("https://api.drov.example/", clock);
  // An empty jar gives no header at all, not an empty one.
  EXPECT_EQ(mode->cookie_header(), std::nullopt);
  mode->jar().store(mode->base(), "sid=abc; Secure");
  EXPECT_EQ(mode->cookie_header(), "sid=abc");
  mode->jar().store(mode->base(), "name=caf\xc3\xa9");
  // One cookie with bytes beyond ASCII withholds the whole header, including sid, which was sent a
  // moment before.
  EXPECT_EQ(mode->cookie_header(), std::nullopt);
  EXPECT_EQ(CloudMode::create("https://api.drov.example/x", clock).error(),
            "api_url must be an origin with no path, query or credentials (got https://api.drov.example/x)");
  EXPECT_EQ((RequestError{RequestError::Kind::Failed, "x"}.display()), "Request failed: x");
}

}  // namespace
}  // namespace morva::cloud_mode
