/*
 * Checks toasts, the unread badge and attention requests against a scripted desktop that records
 * what the application sends. A toast passes through target checks and text truncation before it
 * is posted; its target is then kept if the main window lacks the focus. When the window gains the
 * focus soon enough, the kept target is taken out and sent as a click event. Reading the recorded
 * output empties it, so the order in which a test triggers and reads matters.
 */
#include "shell/desktop_alerts.h"

#include <gtest/gtest.h>

#include "shell/setup.h"
#include "support/invoke.h"

namespace morva::desktop_alerts {
namespace {

using namespace std::chrono_literals;
using framework::InvokeResponse;
using testing::invoke;
using testing::request;

std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// Takes all the recorded output and keeps one kind, so lines of the other kinds are lost. A test
// that needs two kinds from the same step cannot get them with two calls.
std::vector<Json> notices_of(testing::TestApp& t, std::string_view kind) {
  std::vector<Json> out;
  for (auto& line : t.take_output())
    if (line.value("notice", "") == kind) out.push_back(std::move(line));
  return out;
}

// Returns the targets of the click events in the order they were sent, and uses up the recorded
// output like notices_of.
std::vector<Json> clicks(testing::TestApp& t) {
  std::vector<Json> out;
  for (auto& e : notices_of(t, "event"))
    if (e["name"] == kToastClickEvent) out.push_back(e["payload"]);
  return out;
}

// An application on the scripted desktop with its main window (not focused) and a clock the
// test moves.
struct Desktop {
  // Members are initialised in this order: the clock has to exist before the application that
  // receives it, and the application before the reference to it.
  std::shared_ptr<task::ManualClock> clock = std::make_shared<task::ManualClock>();
  testing::TestApp t{run::make_builder(), clock};
  framework::App& app = t.app();

  // The full setup is not run here, so the toast slot is registered by hand, and a test can leave
  // out the main window.
  explicit Desktop(bool main_window = true) {
    app.manage(std::make_shared<LastToast>());
    if (main_window) {
      EXPECT_TRUE(setup::build_main_window(app));
    }
    // Throws away what building the window recorded, so tests start from an empty output.
    t.take_output();
  }
  // The focus change is processed by the pump, and its output is then dropped so it does not mix
  // with what the test looks for.
  void focus_main() {
    ASSERT_TRUE(app.window("main")->set_focus());
    t.pump();
    t.take_output();
  }
};

// The limit includes the ellipsis: "abcd" cut to 3 gives two letters and the ellipsis, and 257
// clefs cut to 256 give 255 and the ellipsis. A text of exactly the limit is untouched, however
// many bytes it takes.
TEST(DesktopAlerts, TruncateCountsCharactersNotBytes) {
  const std::string e = "\xC3\xA9";          // é, 2 bytes
  const std::string clef = "\xF0\x9D\x84\x9E";  // 4 bytes
  const struct {
    std::string text;
    std::size_t n;
    std::string out;
  } cases[] = {
      {"", 1, ""},
      {"ab", 1, "\u2026"},
      {"abc", 3, "abc"},
      {"abcd", 3, "ab\u2026"},
      {repeat(clef, 256), 256, repeat(clef, 256)},
      {repeat(clef, 257), 256, repeat(clef, 255) + "\u2026"},
      {repeat(e, 1025), 1024, repeat(e, 1023) + "\u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(truncate_chars(c.text, c.n), c.out) << c.text.size() << " bytes, n " << c.n;
}

// The order is length, then shape, then control characters. "\t/" is therefore refused for its
// shape, and 2049 letters without a leading slash for their length. The euro-sign row is 1 + 682 *
// 3 + 1 = 2048 bytes, the longest target accepted.
TEST(DesktopAlerts, TargetsAreCheckedInOrderAndARefusalPostsNothing) {
  Desktop d;
  const std::string length = "target longer than 2048 bytes";
  const std::string route = "target must be an absolute app route";
  const std::string control = "target contains control characters";
  const struct {
    std::string target;
    std::string error;  // empty: accepted
  } cases[] = {
      {"/", ""},
      {"/chat/42?x=1#m", ""},
      {"/" + std::string(2047, 'a'), ""},
      {"/" + repeat("\xE2\x82\xAC", 682) + "a", ""},  // 2048 bytes of multi-byte text
      {"/" + std::string(2048, 'a'), length},
      {std::string(2049, 'a'), length},  // the length is tested before the shape
      {"//evil.example", route},
      {"/\\evil.example", route},
      {"chat", route},
      {"\t/", route},
      {"/a\tb", control},
      {"/a\x7F", control},
      {"/a\xC2\x85", control},  // U+0085
      {"/a\x01" + std::string(2045, 'b'), control},  // 2048 bytes: past the length test
      {"/a\xC2\xA0", ""},       // U+00A0
      {"/a\xE2\x80\xA8", ""},   // U+2028
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target.substr(0, 24) + "... (" + std::to_string(c.target.size()) + " bytes)");
    auto shown = show_toast(d.app, "t", "", false, c.target);
    // Read after every row, so a posted notification cannot be counted again for the next one.
    auto posted = notices_of(d.t, "notification");
    if (c.error.empty()) {
      EXPECT_TRUE(shown);
      EXPECT_EQ(posted.size(), 1u);
    } else {
      ASSERT_FALSE(shown);
      EXPECT_EQ(shown.error().text, c.error);
      EXPECT_TRUE(posted.empty());
    }
  }
  // Only accepted targets were remembered: the last one.
  on_window_focused(d.app);
  // The refused rows between accepted ones left the slot alone, and one focus reports a single
  // target.
  EXPECT_EQ(clicks(d.t), std::vector<Json>{"/a\xE2\x80\xA8"});
}

TEST(DesktopAlerts, NotificationCarriesOnlyWhatWasAskedFor) {
  Desktop d;
  ASSERT_TRUE(show_toast(d.app, "", "", false, ""));
  ASSERT_TRUE(show_toast(d.app, std::string(257, 't'), std::string(1025, 'b'), true, ""));
  auto posted = notices_of(d.t, "notification");
  ASSERT_EQ(posted.size(), 2u);
  // An empty title stays an empty string, while an empty body and an unwanted sound are sent as
  // null.
  EXPECT_EQ(posted[0], (Json{{"notice", "notification"}, {"title", ""}, {"body", nullptr}, {"sound", nullptr}}));
  EXPECT_EQ(posted[1]["title"], std::string(255, 't') + "\u2026");
  EXPECT_EQ(posted[1]["body"], std::string(1023, 'b') + "\u2026");
  EXPECT_EQ(posted[1]["sound"], kSoundName);
}

TEST(DesktopAlerts, AFocusWithinFifteenSecondsIsAClick) {
  const struct {
    std::chrono::nanoseconds after;
    // Fifteen seconds exactly still counts and one millisecond more does not.
    bool click;
  } cases[] = {{0s, true}, {15s, true}, {15001ms, false}, {16s, false}};
  for (const auto& c : cases) {
    // Each row gets a new application, so no remembered toast or clock position carries over.
    Desktop d;
    ASSERT_TRUE(show_toast(d.app, "New message", "", false, "/chat/1"));
    d.clock->advance(c.after);
    on_window_focused(d.app);
    EXPECT_EQ(clicks(d.t).size(), c.click ? 1u : 0u) << c.after.count();
    // Taken either way: the next focus sends nothing.
    on_window_focused(d.app);
    EXPECT_TRUE(clicks(d.t).empty()) << c.after.count();
  }
}

TEST(DesktopAlerts, OnlyTheLatestToastShownWithoutFocusIsRemembered) {
  Desktop d;
  ASSERT_TRUE(show_toast(d.app, "a", "", false, "/first"));
  ASSERT_TRUE(show_toast(d.app, "b", "", false, "/second"));
  ASSERT_TRUE(show_toast(d.app, "c", "", false, ""));  // no target: the entry stays
  on_window_focused(d.app);
  // The second toast replaced the first, and the one without a target did not clear it.
  EXPECT_EQ(clicks(d.t), std::vector<Json>{"/second"});

  d.focus_main();
  // The user is already looking at the window, so this toast is posted but not remembered, and the
  // focus that follows reports nothing.
  ASSERT_TRUE(show_toast(d.app, "d", "", false, "/seen"));
  on_window_focused(d.app);
  EXPECT_TRUE(clicks(d.t).empty());
}

// The full setup is used here and on_window_focused is never called by the test: the click has to
// come from the window's own focus event, delivered by the pump.
TEST(DesktopAlerts, TheMainWindowGainingTheFocusReportsTheClick) {
  auto clock = std::make_shared<task::ManualClock>();
  testing::TestApp t(run::make_builder(), clock);
  ASSERT_TRUE(setup::setup(t.app()));
  t.take_output();
  ASSERT_TRUE(show_toast(t.app(), "t", "", false, "/chat/9"));
  clock->advance(15s);
  ASSERT_TRUE(t.app().window("main")->set_focus());
  t.pump();
  EXPECT_EQ(clicks(t), std::vector<Json>{"/chat/9"});
}

// A notification that never reached the desktop cannot be clicked later.
TEST(DesktopAlerts, AFailedPostRemembersNothing) {
  // Declared before the application, which is given a pointer to it, so it is destroyed after the
  // application.
  struct Refusing final : framework::Notifier {
    Result<> show(const framework::Notification&) override {
      return fail("the notification server went away");
    }
  } refusing;
  testing::TestApp t;
  t.app().manage(std::make_shared<LastToast>());
  t.app().manage(std::make_shared<framework::NotificationPlugin>(&refusing));
  auto shown = show_toast(t.app(), "t", "", false, "/chat");
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error().text, "the notification server went away");
  on_window_focused(t.app());
  EXPECT_TRUE(clicks(t).empty());
}

// The commands that act on the main window are refused with the same text when it does not exist.
TEST(DesktopAlerts, WithoutAMainWindow) {
  Desktop d(false);
  for (const char* cmd : {"window_focused", "request_attention_clear"}) {
    auto answer = invoke(d.t, request(cmd));
    EXPECT_EQ(answer.kind, InvokeResponse::Kind::Reject) << cmd;
    EXPECT_EQ(answer.json, "main window missing") << cmd;
  }
  EXPECT_EQ(invoke(d.t, request("set_unread_badge", {{"count", 3}})).json, "main window missing");
  EXPECT_EQ(invoke(d.t, request("request_attention", {{"critical", true}})).json, "main window missing");

  // A toast still goes up, and counts as shown without the focus.
  auto toast = invoke(d.t, request("show_toast", {{"title", "t"}, {"body", "b"}, {"sound", false}, {"target", "/x"}}));
  EXPECT_EQ(toast.kind, InvokeResponse::Kind::Json);
  EXPECT_EQ(notices_of(d.t, "notification").size(), 1u);
  on_window_focused(d.app);
  EXPECT_EQ(clicks(d.t), std::vector<Json>{"/x"});
}

TEST(DesktopAlerts, APoisonedSlotStillLetsToastsThrough) {
  Desktop d;
  auto last = *d.app.state<LastToast>();
  // Throwing while the slot is held poisons it, so the target below cannot be stored, but the
  // toast itself must still be posted.
  EXPECT_THROW(last->slot.with([](auto&) -> int { throw std::runtime_error("holder failed"); }), std::runtime_error);
  EXPECT_TRUE(show_toast(d.app, "t", "", false, "/x"));
  EXPECT_EQ(notices_of(d.t, "notification").size(), 1u);
  on_window_focused(d.app);
  EXPECT_TRUE(clicks(d.t).empty());
}

// The title and body are present, so the first missing key is sound. Nothing may be posted before
// all the arguments are decoded.
TEST(DesktopAlerts, ShowToastNeedsAllFourArguments) {
  Desktop d;
  auto answer = invoke(d.t, request("show_toast", {{"title", "t"}, {"body", "b"}}));
  EXPECT_EQ(answer.json,
            "invalid args `sound` for command `show_toast`: command show_toast missing required key sound");
  EXPECT_TRUE(notices_of(d.t, "notification").empty());
}

TEST(DesktopAlerts, BadgeValues) {
  Desktop d;
  const struct {
    Json count;
    // For an accepted count of 0 this is null, meaning no label is shown, not the text "0".
    Json badge;  // the label shown, or the argument error
    bool ok;
  } cases[] = {
      {7, "7", true},
      {4294967295u, "4294967295", true},
      {0, nullptr, true},
      {-1, "invalid args `count` for command `set_unread_badge`: invalid value: integer `-1`, expected u32", false},
      {4294967296u,
       "invalid args `count` for command `set_unread_badge`: invalid value: integer `4294967296`, expected u32", false},
  };
  for (const auto& c : cases) {
    auto answer = invoke(d.t, request("set_unread_badge", {{"count", c.count}}));
    auto badges = notices_of(d.t, "window");
    if (c.ok) {
      EXPECT_EQ(answer.json, nullptr);
      ASSERT_EQ(badges.size(), 1u) << c.count;
      EXPECT_EQ(badges[0]["value"], c.badge);
    } else {
      EXPECT_EQ(answer.kind, InvokeResponse::Kind::Reject);
      EXPECT_EQ(answer.json, c.badge);
      // A refused count must leave the badge as it was.
      EXPECT_TRUE(badges.empty());
    }
  }
}

TEST(DesktopAlerts, AttentionIsRequestedOnlyWithoutTheFocus) {
  Desktop d;
  // Lists the window actions recorded since the last reading, so the second use below sees just
  // what follows the focus.
  auto actions = [&] {
    std::vector<std::string> out;
    for (const auto& n : notices_of(d.t, "window")) out.push_back(n["action"]);
    return out;
  };
  // Critical and ordinary requests are both recorded as "attention"; this test does not tell them
  // apart.
  ASSERT_TRUE(request_attention(d.app, true));
  ASSERT_TRUE(request_attention(d.app, false));
  ASSERT_TRUE(request_attention_clear(d.app));
  EXPECT_EQ(actions(), (std::vector<std::string>{"attention", "attention", "attention_clear"}));

  d.focus_main();
  EXPECT_EQ(window_focused(d.app), true);
  // Even a critical request succeeds without sending anything while the main window has the focus.
  ASSERT_TRUE(request_attention(d.app, true));
  EXPECT_TRUE(actions().empty());
}

}  // namespace
}  // namespace morva::desktop_alerts
