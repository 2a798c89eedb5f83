/*
 * Sends one real HTTPS request to a local server under the product's host name. Overrides supply
 * the route and the extra CA, client_options turns them into client options, and fetch runs on a
 * small runtime.
 */
#include "config/http_settings.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "task/runtime.h"
#include "support/peer_server.h"

namespace {

using namespace morva;
using Json = nlohmann::json;

// The product's way to a server: a test settings file's resolve list and extra CA, turned into
// client options, and the request run on the runtime.
TEST(HttpSettings, SettingsFileRoutesAndTrustReachTheClient) {
  // The process id keeps runs at the same time apart.
  auto dir = std::filesystem::temp_directory_path() / ("morva-http-settings-" + std::to_string(getpid()));
  {
    // The inner block destroys the server before its directory is removed.
    test::PeerServer peer(dir);
    peer.route("/updates/latest.json", 200, Json::array(), "{}");
    auto settings = release_settings::apply_overrides(
        release_settings::compiled().value(),
        Json{{"resolve", {{"drov.example:443", "127.0.0.1:" + std::to_string(peer.https_port)}}},
             {"extraCaFile", peer.ca_file}});
    ASSERT_TRUE(settings.has_value()) << settings.error();

    http_client::Options base;
    base.follow_redirects = true;
    // Options already set in base must survive.
    auto options = http_settings::client_options(*settings, base);
    EXPECT_TRUE(options.follow_redirects);
    ASSERT_EQ(options.resolve.size(), 1u);
    EXPECT_EQ(options.resolve[0].host, "drov.example");
    EXPECT_EQ(options.resolve[0].port, 443);
    EXPECT_EQ(options.resolve[0].to_port, peer.https_port);

    auto client = http_client::Client::make(options).value();
    task::Runtime runtime(1, 1);
    http_client::Request request;
    // The compiled update base ends in /updates, which gives the path served above.
    request.url = settings->update_base + "/latest.json";
    auto answer = runtime.block_on(http_client::fetch(runtime, client, request));
    // Shut down before the assertion, which may leave the test early.
    runtime.shutdown();
    ASSERT_TRUE(answer.has_value()) << answer.error().describe();
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, "{}");
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
