/*
 * Checks how script hashes enter a content security policy and how one app answers a request
 * before and after a bundle is installed. The first request finds no managed WebBundle and gets
 * the embedded front end. Then a version folder and its pointer are written to disk, a store over
 * them is handed to the app, and the same function serves the bundle's page with its own policy.
 */
#include "web_bundle/protocol.h"

#include <fstream>

#include <gtest/gtest.h>

#include "crypto/sha256.h"
#include "support/test_app.h"
#include "web_bundle/store.h"

namespace morva::web_bundle {
namespace {

TEST(Csp, ScriptDirectivesGetTheSources) {
  const std::vector<std::string> ab = {"A", "B"};
  EXPECT_EQ(csp_with_script_hashes("default-src 'self'; script-src 'self'", ab),
            "default-src 'self'; script-src 'self' A B");
  // The blank before the first `;` is dropped, while the empty directive between the two
  // semicolons stays.
  EXPECT_EQ(csp_with_script_hashes("script-src-elem 'self' ;; script-src x;img-src *", ab),
            "script-src-elem 'self' A B;; script-src x A B;img-src *");
  // Without a script directive the policy comes back unchanged; none is derived from default-src.
  EXPECT_EQ(csp_with_script_hashes("default-src 'self'", ab), "default-src 'self'");
}

std::string header(const framework::SchemeResponse& r, std::string_view name) {
  return std::string(r.headers.get(name).value_or("(none)"));
}

TEST(Respond, EmbeddedFallbackThenBundle) {
  testing::TestApp t;
  auto& app = t.app();
  framework::SchemeRequest req;
  req.url = "app://localhost/";
  auto embedded = respond(app, req);
  EXPECT_EQ(embedded.status, 200);
  ASSERT_GE(embedded.headers.entries().size(), 2u);
  EXPECT_EQ(embedded.headers.entries()[0].first, "content-type");
  EXPECT_EQ(embedded.headers.entries()[1], (std::pair<std::string, std::string>{"access-control-allow-origin",
                                                                                 "app://localhost"}));

  auto dir = *app.data_dir() / "web-bundles";
  const std::string page = "<script>boot()</script><p>bundle";
  std::filesystem::create_directories(dir / "2027.1.1-1");
  std::ofstream(dir / "2027.1.1-1" / "index.html") << page;
  std::ofstream(dir / "current") << "2027.1.1-1";
  app.manage(std::make_shared<WebBundle>(Store(dir, "2026.12.11-8", kMaxTotal, kMaxFile), Config{}));

  // The bundle has no such file, so its index page answers; the port and query do not reach the
  // allowed origin.
  req.url = "app://localhost:8080/anything?q";
  auto bundled = respond(app, req);
  EXPECT_EQ(bundled.status, 200);
  EXPECT_EQ(std::string(bundled.body.begin(), bundled.body.end()), page);
  EXPECT_EQ(header(bundled, "content-type"), "text/html");
  EXPECT_EQ(header(bundled, "access-control-allow-origin"), "app://localhost");
  const std::vector<std::string> sources = {sha256::script_source("boot()")};
  EXPECT_EQ(header(bundled, "content-security-policy"), csp_with_script_hashes(*app.config().security.csp, sources));
}

}  // namespace
}  // namespace morva::web_bundle
