/*
 * Checks where a URL leads: shown in the window, opened outside or refused. The cases pass through
 * decide_text, which parses the text and hands the result to decide, with a dev origin if the case
 * has one.
 */
#include <gtest/gtest.h>

#include "shell/shell_nav.h"

namespace morva::shell_nav {
namespace {

using Kind = NavDecision::Kind;

NavDecision decide_text(std::string_view text, std::optional<std::string_view> dev = std::nullopt) {
  auto u = url::parse(text);
  EXPECT_TRUE(u) << text;
  return decide(*u, dev);
}

TEST(ShellNav, DevOriginIsComparedExactly) {
  struct Case {
    const char* url;
    // Null means no dev origin is set.
    const char* dev;
    Kind kind;
  };
  // The trailing slash in the third case stops the dev origin from matching, so the page becomes
  // an outside link. A blob from another port is denied instead of going outside.
  const Case cases[] = {
      {"http://localhost:3100/page", "http://localhost:3100", Kind::Allow},
      {"blob:http://localhost:3100/uuid", "http://localhost:3100", Kind::Allow},
      {"http://localhost:3100/page", "http://localhost:3100/", Kind::External},
      {"blob:http://localhost:3100/uuid", "http://localhost:3101", Kind::Deny},
      {"http://localhost:3100/page", nullptr, Kind::External},
  };
  for (const auto& c : cases) {
    // A string_view must not be built from a null pointer, so null becomes nullopt first.
    auto dev = c.dev ? std::optional<std::string_view>(c.dev) : std::nullopt;
    EXPECT_EQ(decide_text(c.url, dev).kind, c.kind) << c.url << " with " << (c.dev ? c.dev : "none");
  }
}

TEST(ShellNav, OutsideLinksCarryTheParsersText) {
  // The parser lowercases scheme and host, drops the default port 443 and resolves a/../b to b.
  EXPECT_EQ(decide_text("HTTPS://Drov.EXAMPLE:443/a/../b"), (NavDecision{Kind::External, "https://drov.example/b"}));
  // The address keeps its capitals; only the space changes, to %20.
  EXPECT_EQ(decide_text("mailto:Someone@Drov.example?subject=hi there"),
            (NavDecision{Kind::External, "mailto:Someone@Drov.example?subject=hi%20there"}));
  EXPECT_EQ(decide_text("app://localhost:8080/x").kind, Kind::Deny);
}

// Only app://localhost serves the application here; a local server on app.localhost is
// neither shown in the window nor opened outside.
TEST(ShellNav, AppLocalhostOverHttpIsRefused) {
  // Case, port, a trailing dot or a blob wrapper must not change the refusal.
  for (const char* text : {"http://app.localhost/", "https://app.localhost/x", "https://app.localhost:443/x",
                           "http://app.localhost:8080/x", "HTTPS://APP.LOCALHOST/x", "https://app.localhost./x",
                           "blob:https://app.localhost/6b1c", "blob:http://app.localhost/6b1c"})
    EXPECT_EQ(decide_text(text), NavDecision::deny()) << text;
  EXPECT_EQ(decide_text("app://localhost/channel/"), NavDecision::allow());
  EXPECT_EQ(decide_text("blob:app://localhost/6b1c"), NavDecision::allow());
  // Other names under localhost are ordinary outside links.
  EXPECT_EQ(decide_text("https://x.app.localhost/").kind, Kind::External);
  // No dev origin is passed here, so plain localhost counts as outside.
  EXPECT_EQ(decide_text("http://localhost/").kind, Kind::External);
}

}  // namespace
}  // namespace morva::shell_nav
