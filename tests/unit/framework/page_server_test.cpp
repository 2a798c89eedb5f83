// The app scheme's rules over a source that is not the embedded table: files in a map, as a
// downloaded front end would hand them over.

#include "framework/page_server.h"

#include <gtest/gtest.h>

#include <map>

namespace morva::framework {
namespace {

TEST(PageServer, AnySourceIsServedByTheSameRules) {
  const std::map<std::string, std::string, std::less<>> files = {
      {"/index.html", "<!doctype html><p>root"},
      {"/docs/index.html", "<!doctype html><p>docs"},
      {"/app.js", "run()"},
  };
  // Collects each key in the order the lookup tries it, so the test can check the sequence and not
  // just the result.
  std::vector<std::string> asked;
  const AssetGetter get = [&](std::string_view key) -> std::optional<Bytes> {
    asked.emplace_back(key);
    const auto it = files.find(key);
    if (it == files.end()) return std::nullopt;
    return Bytes(it->second.begin(), it->second.end());
  };
  // Only the docs page has a hash, so an extra source in a policy can have come from nowhere else.
  const HashGetter hashes = [](std::string_view key) {
    return key == "/docs/index.html" ? std::vector<std::string_view>{"'sha256-d'"} : std::vector<std::string_view>{};
  };
  const std::optional<std::string> policy = "default-src 'self'; script-src 'self'";

  auto docs = lookup_page(get, request_path("app://localhost/docs/?tab=1"));
  ASSERT_TRUE(docs);
  // The query and the closing slash are gone before the first try, and the lookup stops at the
  // first key that exists.
  EXPECT_EQ(asked, (std::vector<std::string>{"/docs", "/docs.html", "/docs/index.html"}));
  const auto page = page_response(std::move(*docs), policy, hashes);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.headers.get("content-type"), "text/html");
  // The page's hash lands at the end of script-src; default-src stays as configured.
  EXPECT_EQ(page.headers.get("content-security-policy"), "default-src 'self'; script-src 'self' 'sha256-d'");

  const auto script = page_response(*lookup_page(get, "/app.js"), policy, hashes);
  EXPECT_EQ(script.headers.get("content-type"), "text/javascript");
  // The same policy was passed in, but a script's response carries none.
  EXPECT_FALSE(script.headers.get("content-security-policy"));
  // An unknown path falls back to the root page, and `key` names the file served, not the path
  // asked for.
  EXPECT_EQ(lookup_page(get, "/nowhere")->key, "/index.html");
}

}  // namespace
}  // namespace morva::framework
