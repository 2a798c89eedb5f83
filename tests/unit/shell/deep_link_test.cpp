/*
 * Checks how links from outside become sign-in tokens or routes inside the application. Most tests
 * call the parsing functions on fixed texts; the last one opens a link in a running test
 * application and looks at both the event sent and the stored route.
 */
#include <gtest/gtest.h>

#include "shell/deep_link.h"
#include "shell/run.h"
#include "support/test_app.h"

namespace morva::deep_link {
namespace {

// Both tokens are 43 characters long and end in one of the two punctuation marks of the base64url
// alphabet, so those are covered as well.
const std::string kFlow = std::string(42, 'f') + "-";
const std::string kCode = std::string(42, 'C') + "_";

TEST(DeepLink, SignInReturnsDecodeTheirTwoTokens) {
  auto got = auth_callback("inc.drov.morva:/auth/identity?code=" + kCode + "&flow=" + kFlow);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, kFlow);
  EXPECT_EQ(got->second, kCode);
  // Percent escapes are decoded before the shape is checked.
  auto escaped = auth_callback("http://127.0.0.1:1/auth/identity?flow=" + kFlow.substr(0, 42) + "%2D&code=" + kCode);
  ASSERT_TRUE(escaped);
  EXPECT_EQ(escaped->first, kFlow);
  // The first link is refused for the user name before the host and the second is accepted. The
  // expectation is read from the link's own ending, so another accepted link here would have to
  // end in "&".
  for (const std::string& bad : {
           "http://user@127.0.0.1:1/auth/identity?flow=" + kFlow + "&code=" + kCode,
           "http://127.0.0.1:1/auth/identity?flow=" + kFlow + "&code=" + kCode + "&",  // an empty piece is skipped
       })
    EXPECT_EQ(auth_callback(bad).has_value(), bad.ends_with("&")) << bad;
  EXPECT_FALSE(auth_callback("http://127.0.0.1:1/auth/identity?flow=" + kFlow));
  // One "=" after the code is enough to spoil the token.
  EXPECT_FALSE(auth_callback("http://127.0.0.1:1/auth/identity?flow=" + kFlow + "&code=" + kCode + "="));
}

TEST(DeepLink, SpaceIds) {
  struct Case {
    std::string id;
    bool ok;
  };
  // The limit is 128 characters with the prefix: 4 + 124 passes and 4 + 125 does not.
  const Case cases[] = {{"spc_a", true},          {"spc_", false},        {"spc_" + std::string(124, 'x'), true},
                        {"spc_" + std::string(125, 'x'), false},         {"SPC_a", false},
                        {"spc_a.b-c_D9", true},   {"spc_a b", false},     {"spc_\xc3\xa9", false}};
  for (const auto& c : cases) EXPECT_EQ(is_space_id(c.id), c.ok) << c.id;
}

TEST(DeepLink, RedactedCutsBeforeQueryOrFragment) {
  EXPECT_EQ(redacted("https://x.example/a?b#c"), "https://x.example/a");
  EXPECT_EQ(redacted("https://x.example/a#c?b"), "https://x.example/a");
  EXPECT_EQ(redacted("morva://docs"), "morva://docs");
}

// The settings hold hosts in their ASCII form; a link may write an international host either way.
TEST(DeepLink, InternationalWebHostsMatchInEitherForm) {
  // This is the ASCII form of dröv.example, so dróv.example and a changed last letter must not
  // match.
  const std::string_view host = "xn--drv-tna.example";
  EXPECT_EQ(route("https://dröv.example/join", "drov.example", host), "/join/");
  EXPECT_EQ(route("https://XN--DRV-TNA.example/link?x=1", "drov.example", host), "/link/?x=1");
  EXPECT_EQ(route("https://drov.example/join", "drov.example", host), "/join/");
  EXPECT_EQ(route("https://dróv.example/join", "drov.example", host), std::nullopt);
  EXPECT_EQ(route("https://xn--drv-tnb.example/join", "drov.example", host), std::nullopt);
}

TEST(DeepLink, APoisonedPendingRouteStillNotifiesButStoresNothing) {
  testing::TestApp t(run::make_builder());
  auto pending = std::make_shared<PendingRoute>();
  t.app().manage(pending);
  // An exception thrown while the slot is held poisons it for good, so later users find it
  // unusable.
  EXPECT_THROW(pending->slot.with([](auto&) -> int { throw std::runtime_error("holder failed"); }), std::runtime_error);

  open(t.app(), "morva://docs");
  auto out = t.take_output();
  EXPECT_NE(std::ranges::find(out, Json{{"notice", "event"}, {"name", "morva://navigate"}, {"payload", "/docs/"},
                                        {"target", "all"}}),
            out.end());
  EXPECT_EQ(take_pending_route(*pending), std::nullopt);
}

}  // namespace
}  // namespace morva::deep_link
