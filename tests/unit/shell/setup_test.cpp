#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "cloud/app_service.h"
#include "config/release_settings.h"
#include "shell/setup.h"
#include "support/test_app.h"

namespace morva::setup {
namespace {

// The start-up switch to the cloud that fails is one line; the page starts in mode none and
// may bind itself later.
TEST(Setup, AFailedStartUpSwitchLeavesModeNoneWithOneLine) {
  const auto dir = std::filesystem::path(::testing::TempDir()) / "setup-empty-ca";
  std::filesystem::create_directories(dir);
  const auto ca = dir / "ca.pem";
  std::ofstream(ca) << "no certificate here\n";

  auto settings = release_settings::compiled();
  ASSERT_TRUE(settings.has_value());
  settings->extra_ca_file = ca;
  testing::TestApp t;
  t.app().manage(std::make_shared<release_settings::ReleaseSettings>(*settings));

  ::testing::internal::CaptureStderr();
  open_cloud_bridge(t.app());
  const std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_TRUE(err.starts_with("[startup] cloud mode init failed: http client: ")) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  auto service = t.app().state<app_service::MorvaAppService>();
  ASSERT_TRUE(service.has_value());
  EXPECT_EQ((*service)->current_mode(), app_service::AppMode::None);
  EXPECT_EQ((*service)->binding(), nullptr);
}

}  // namespace
}  // namespace morva::setup
