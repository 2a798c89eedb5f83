// The GTK-free desktop services. "Notifications" and "Opener" run on a private session bus
// with a stand-in notification service (notification_server.py) and no handler for any link;
// see CMakeLists.txt.

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/linux/desktop_services.h"

namespace morva::linux_desktop {
namespace {

using namespace std::chrono_literals;

TEST(BadgeCount, OnlyADecimalNumberShowsACount) {
  const struct {
    std::optional<std::string> label;
    std::optional<std::int64_t> count;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"0", 0},
      {"7", 7},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},  // past int64
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"12a", std::nullopt},
      {"new", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(badge_count(c.label), c.count) << c.label.value_or("<none>");
}

// Runs the main context of this thread, where the notifier's signals arrive, until `done`.
bool pump_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(5ms);
  }
  return true;
}

class Notifications : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* python = std::getenv("MORVA_SYSTEM_PYTHON");
    const char* server = std::getenv("MORVA_NOTIFY_SERVER");
    ASSERT_TRUE(python && server) << "MORVA_SYSTEM_PYTHON and MORVA_NOTIFY_SERVER are needed";
    std::vector<char*> argv{const_cast<char*>(python), const_cast<char*>(server), nullptr};
    ASSERT_TRUE(g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &server_,
                              nullptr));
    bus_ = adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    ASSERT_TRUE(bus_);
    ASSERT_TRUE(pump_until([&] {
      GVariantPtr owned(g_dbus_connection_call_sync(bus_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                    "org.freedesktop.DBus", "NameHasOwner",
                                                    g_variant_new("(s)", "org.freedesktop.Notifications"),
                                                    G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr,
                                                    nullptr));
      gboolean has = FALSE;
      if (owned) g_variant_get(owned.get(), "(b)", &has);
      return has;
    })) << "the stand-in notification service did not start";
    notifier_.set_app_name("Drov");
    notifier_.set_desktop_id("inc.drov.morva");
    notifier_.on_activated([this](std::optional<std::string> token) { activations_.push_back(std::move(token)); });
  }
  void TearDown() override {
    if (server_) {
      ::kill(server_, SIGTERM);
      ::waitpid(server_, nullptr, 0);
    }
  }

  GVariantPtr call(const char* method, GVariant* args, const char* type) {
    return GVariantPtr(g_dbus_connection_call_sync(bus_.get(), "org.freedesktop.Notifications",
                                                   "/org/freedesktop/Notifications", "test.Notifications", method,
                                                   args, type ? G_VARIANT_TYPE(type) : nullptr,
                                                   G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr));
  }
  nlohmann::json shown() {
    auto reply = call("Shown", nullptr, "(s)");
    const char* text = nullptr;
    if (reply) g_variant_get(reply.get(), "(&s)", &text);
    return nlohmann::json::parse(text ? text : "[]");
  }
  // Shows one notification and waits until the service has it and its id reached us.
  void show(const framework::Notification& n) {
    const std::size_t before = shown().size();
    ASSERT_TRUE(notifier_.show(n));
    ASSERT_TRUE(pump_until([&] { return shown().size() > before; }));
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }
  // The user clicks notification `id`; the service gives `token` first when there is one.
  void click(unsigned id, const std::string& token = "") {
    ASSERT_TRUE(call("Click", g_variant_new("(us)", id, token.c_str()), nullptr));
  }

  GPid server_ = 0;
  GObjectPtr<GDBusConnection> bus_;
  BusNotifier notifier_;
  std::vector<std::optional<std::string>> activations_;
};

TEST_F(Notifications, ANotificationCanBeClickedAndNamesTheApplication) {
  show({.title = "Hello", .body = "a <b>", .sound = "NSUserNotificationDefaultSoundName"});
  const auto note = shown().at(0);
  EXPECT_EQ(note["app_name"], "Drov");
  EXPECT_EQ(note["app_icon"], "inc.drov.morva");
  EXPECT_EQ(note["summary"], "Hello");
  EXPECT_EQ(note["body"], "a &lt;b&gt;");
  EXPECT_EQ(note["actions"], nlohmann::json({"default", "Open"}));
  EXPECT_EQ(note["hints"]["desktop-entry"], "inc.drov.morva");
  EXPECT_EQ(note["hints"]["sound-name"], "message-new-instant");
}

TEST_F(Notifications, AClickOnOneOfOursActivatesWithTheServicesToken) {
  show({.title = "one"});
  show({.title = "two"});
  click(2, "toast_TIME77");
  ASSERT_TRUE(pump_until([&] { return activations_.size() == 1; }));
  EXPECT_EQ(activations_[0], "toast_TIME77");
  // A service that sends no token; then the token of one click is not taken for the next.
  click(1);
  ASSERT_TRUE(pump_until([&] { return activations_.size() == 2; }));
  EXPECT_EQ(activations_[1], std::nullopt);
}

TEST_F(Notifications, AClickOnAnotherProgramsNotificationIsNotOurs) {
  show({.title = "ours"});
  click(7, "theirs_TIME1");  // an id the service never gave us
  click(1);                  // signals arrive in order: once this one is seen, the other was passed over
  ASSERT_TRUE(pump_until([&] { return !activations_.empty(); }));
  EXPECT_EQ(activations_, (std::vector<std::optional<std::string>>{std::nullopt}));
  // Clicked and closed: the same id again is no longer ours.
  click(1);
  show({.title = "next"});
  click(2);
  ASSERT_TRUE(pump_until([&] { return activations_.size() == 2; }));
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_EQ(activations_.size(), 2u);
}

TEST(Opener, NoApplicationForWebLinksIsSaidPlainly) {
  auto opened = GioOpener().open_url("https://drov.example/sign-in");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().text, "no application is set to open web links");
}

}  // namespace
}  // namespace morva::linux_desktop
