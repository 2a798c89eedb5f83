/*
 * Checks two parts of the program's start: the plugins the builder registers, and the filter that
 * passes opened URLs on to a handler.
 */
#include <gtest/gtest.h>

#include "shell/run.h"
#include "support/test_app.h"

namespace morva::run {
namespace {

// The whole list is compared, so a plugin added, dropped or moved fails the test.
TEST(Run, RegistersThePluginsInTheirOrder) {
  auto builder = make_builder();
  EXPECT_EQ(builder.plugin_names(),
            (std::vector<std::string>{"single-instance", "window-state", "updater", "opener", "dialog", "deep-link",
                                      "notification", "passkey", "kit-share", "device-keys", "push"}));
}

TEST(Run, OpenUrlPayloadsOtherThanAnArrayOfStringsAreIgnored) {
  struct Case {
    Json payload;
    std::vector<std::string> opened;
  };
  const std::vector<Case> cases = {
      {Json::array({"morva://docs/1", "https://drov.example/join/x", "inc.drov.morva:/auth/identity"}),
       {"morva://docs/1", "https://drov.example/join/x", "inc.drov.morva:/auth/identity"}},
      {Json::array(), {}},
      {Json("morva://docs/1"), {}},
      {Json::array({"morva://docs/1", 5}), {}},
      {Json{{"url", "morva://docs/1"}}, {}},
      {Json(nullptr), {}},
  };
  testing::TestApp t;
  // The payload is taken whole or not at all: in the array with a 5 after a valid URL, the handler
  // must not be called even for that URL.
  for (const auto& c : cases) {
    std::vector<std::string> opened;
    on_open_urls(t.app(), c.payload, [&](framework::App&, const std::string& url) { opened.push_back(url); });
    EXPECT_EQ(opened, c.opened) << c.payload.dump();
  }
}

}  // namespace
}  // namespace morva::run
