#include "cloud/app_service.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "task/clock.h"
#include "support/wait.h"

namespace morva::app_service {
namespace {

class AppService : public ::testing::Test {
 protected:
  MorvaAppService make() {
    return MorvaAppService(MorvaAppService::Binding{{"drov.example", "drov-work.example"}, {}, &clock_});
  }
  task::ManualClock clock_;
};

TEST_F(AppService, ReadsTheModeAsTheInsideOfAJsonString) {
  EXPECT_EQ(parse_mode("cloud"), AppMode::Cloud);
  EXPECT_EQ(parse_mode("n\\u006fne"), AppMode::None);
  for (std::string_view refused : {"Cloud", " cloud", "cloud ", "", "cloud\\", "cloud\"", "none\" \"", "\\u0000none"})
    EXPECT_EQ(parse_mode(refused), std::nullopt) << refused;
}

TEST_F(AppService, EverySwitchToCloudStartsAFreshJarWhileRequestsInFlightKeepTheirs) {
  auto service = make();
  ASSERT_TRUE(service.set_mode(AppMode::Cloud, {}));
  auto first = service.binding();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->base().href(), "https://api.drov.example/");
  first->jar().store(first->base(), "session=before; Path=/");
  ASSERT_EQ(first->cookie_header(), "session=before");

  ASSERT_TRUE(service.set_mode(AppMode::Cloud, {}));  // the same origin again
  auto second = service.binding();
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  EXPECT_EQ(second->cookie_header(), std::nullopt);
  EXPECT_EQ(first->cookie_header(), "session=before");  // a request that took it still has it

  // A refused origin leaves the binding, its cookies and the mode alone.
  second->jar().store(second->base(), "kept=1");
  auto refused = service.set_mode(AppMode::Cloud, ModeConfig{"https://evil.example"});
  EXPECT_EQ(refused.error(), "api_url https://evil.example is not a Drov API origin");
  EXPECT_EQ(service.binding(), second);
  EXPECT_EQ(service.current_mode(), AppMode::Cloud);
  EXPECT_EQ(service.binding()->cookie_header(), "kept=1");

  ASSERT_TRUE(service.set_mode(AppMode::None, ModeConfig{"https://evil.example"}));
  EXPECT_EQ(service.current_mode(), AppMode::None);
  EXPECT_EQ(service.binding(), nullptr);
}

// A switch to cloud that is still building its client holds off a switch to none: had the
// second run in between the first one's two steps, the mode would end "cloud" with no binding.
TEST_F(AppService, OverlappingSwitchesRunOneAfterTheOther) {
  // The client reads its extra CA file while it is built: a FIFO keeps it there until written.
  const auto fifo = std::filesystem::temp_directory_path() / ("morva-ca-" + std::to_string(::getpid()));
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  http_client::Options options;
  options.extra_ca_file = fifo;
  MorvaAppService service(MorvaAppService::Binding{{"drov.example", "drov-work.example"}, options, &clock_});

  std::thread to_cloud([&] { EXPECT_TRUE(service.set_mode(AppMode::Cloud, {})); });
  std::ofstream writer(fifo);  // opens once the switch is reading
  std::atomic<bool> started = false, done = false;
  std::thread to_none([&] {
    started = true;
    EXPECT_TRUE(service.set_mode(AppMode::None, {}));
    done = true;
  });
  testing::wait_until("the switch to none to start", [&] { return started.load(); });
  for (int i = 0; i < 1000 && !done; ++i) std::this_thread::yield();
  EXPECT_FALSE(done) << "the switch to none ran while a switch to cloud was under way";

  std::ifstream roots("/etc/ssl/certs/ca-certificates.crt");
  writer << roots.rdbuf();
  writer.close();
  to_cloud.join();
  to_none.join();
  EXPECT_EQ(service.current_mode(), AppMode::None);
  EXPECT_EQ(service.binding(), nullptr);
  std::filesystem::remove(fifo);
}

TEST_F(AppService, ReadsTheSwitchArgumentsInBothForms) {
  EXPECT_EQ(ModeConfig::from_json(Json::object())->api_url, std::nullopt);
  EXPECT_EQ(ModeConfig::from_json(Json{{"api_url", nullptr}, {"other", 1}})->api_url, std::nullopt);
  EXPECT_EQ(ModeConfig::from_json(Json::array({"https://drov.example"}))->api_url, "https://drov.example");
  EXPECT_EQ(ModeConfig::from_json(Json::array({nullptr}))->api_url, std::nullopt);
  EXPECT_EQ(ModeConfig::from_json(Json::array()).error(), "invalid length 0, expected struct ModeConfig with 1 element");
  EXPECT_EQ(ModeConfig::from_json(Json(true)).error(), "invalid type: boolean `true`, expected struct ModeConfig");
  EXPECT_EQ(ModeConfig::from_json(Json{{"api_url", 1}}).error(), "invalid type: integer `1`, expected a string");
}

}  // namespace
}  // namespace morva::app_service
