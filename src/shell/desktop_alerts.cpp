/*
 * Posts notifications and drives the main window's badge and attention requests for the page. A
 * toast that has a target and goes up while the main window lacks focus is remembered with its
 * time; when the window next gains focus, that entry is taken out and, if recent enough, reported
 * to the page as a click. The slot in LastToast is the state the two steps share, and it holds one
 * toast, the latest remembered. The command functions decode arguments, call the matching body and
 * pass its result to commands::reply.
 */
#include "shell/desktop_alerts.h"

#include <algorithm>

#include "base/utf8.h"
#include "framework/args.h"
#include "shell/commands.h"

namespace morva::desktop_alerts {

namespace args = framework::args;
using framework::App;

namespace {

constexpr const char* kNoMainWindow = "main window missing";

// A failed focus query counts as no focus.
bool has_focus(const framework::Window& window) {
  auto focused = window.is_focused();
  return focused && *focused;
}

}  // namespace

// Works in one pass, noting in cut where the n-th character starts and using it only if one more
// follows. With n = 3, "abcd" sets cut to 2 and gives "ab…", three characters in all, while "abc"
// comes back whole.
std::string truncate_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0, chars = 0, cut = 0;
  while (i < text.size()) {
    if (chars + 1 == n) cut = i;
    utf8::next(text, i);
    if (++chars > n) return std::string(text.substr(0, cut)) + "\u2026";
  }
  return std::string(text);
}

std::optional<std::string> target_error(std::string_view target) {
  if (target.size() > kMaxTargetBytes) return "target longer than " + std::to_string(kMaxTargetBytes) + " bytes";
  // "/" alone is fine, but "//host" is refused because a browser reads it as another host, and it
  // treats "/\" the same way in web addresses.
  if (target.empty() || target[0] != '/' || (target.size() > 1 && (target[1] == '/' || target[1] == '\\')))
    return "target must be an absolute app route";
  // utf8::next moves i forward, so the loop has no step of its own; whole characters are tested,
  // not single bytes.
  for (std::size_t i = 0; i < target.size();)
    if (utf8::is_control(utf8::next(target, i))) return "target contains control characters";
  return std::nullopt;
}

Result<> show_toast(App& app, const std::string& title, const std::string& body, bool sound,
                               const std::string& target) {
  // An empty target means the toast leads nowhere: it is still shown, but not remembered for a
  // click.
  if (!target.empty())
    if (auto error = target_error(target)) return fail(std::move(*error));

  framework::Notification note;
  note.title = truncate_chars(title, kMaxTitleChars);
  if (!body.empty()) note.body = truncate_chars(body, kMaxBodyChars);
  if (sound) note.sound = kSoundName;

  // The focus counts as it was when the toast went up; the clock is read before the lock.
  std::optional<task::Clock::Steady::time_point> shown_at;
  auto main = app.window("main");
  // A missing main window counts as unfocused, so the toast is remembered then too.
  if (!target.empty() && !(main && has_focus(*main))) shown_at = app.clock().now();

  const auto plugin = MORVA_TRY(app.state<framework::NotificationPlugin>());
  if (!plugin->notifier) return fail("notifications are not available");
  // A failure returns here, before the slot is touched, so an earlier remembered toast stays in
  // place.
  MORVA_TRY(plugin->notifier->show(note));

  // Only a toast that was really posted can be clicked later.
  if (shown_at)
    if (auto last = app.state<LastToast>())
      (*last)->slot.with([&](auto& slot) { slot.emplace(target, *shown_at); });
  return {};
}

void on_window_focused(App& app) {
  std::optional<std::pair<std::string, task::Clock::Steady::time_point>> entry;
  // The entry is taken out whatever its age, so one toast gives at most one click event, and a
  // late focus discards it.
  if (auto last = app.state<LastToast>())
    entry = (*last)->slot.with([](auto& slot) { return std::exchange(slot, std::nullopt); }).value_or(std::nullopt);
  const auto now = app.clock().now();
  if (!entry || entry->first.empty()) return;
  // A negative difference is raised to zero and so counts as just shown.
  const auto age = std::max(now - entry->second, task::Clock::Steady::duration::zero());
  // At exactly 15 s the event is still sent. The slot's lock is no longer held at this point.
  if (age <= kClickWindow) app.emit(kToastClickEvent, Json(entry->first));
}

Result<bool> window_focused(App& app) {
  auto main = app.window("main");
  if (!main) return fail(kNoMainWindow);
  // Unlike has_focus, this passes a failed query on to the page as an error instead of answering
  // false.
  return main->is_focused();
}

Result<> set_unread_badge(App& app, std::uint32_t count) {
  auto main = app.window("main");
  if (!main) return fail(kNoMainWindow);
  // Zero passes no label at all, so the badge does not read "0".
  return main->set_badge_label(count == 0 ? std::nullopt : std::optional(std::to_string(count)));
}

Result<> request_attention(App& app, bool critical) {
  auto main = app.window("main");
  if (!main) return fail(kNoMainWindow);
  // With the user already at the window this succeeds without asking. A failed focus query counts
  // as unfocused, so the request is still made.
  if (has_focus(*main)) return {};
  return main->request_user_attention(critical ? framework::AttentionKind::Critical
                                              : framework::AttentionKind::Informational);
}

Result<> request_attention_clear(App& app) {
  auto main = app.window("main");
  if (!main) return fail(kNoMainWindow);
  // The empty value stands for no request; focus is not checked here.
  return main->request_user_attention(std::nullopt);
}

// --- commands ---------------------------------------------------------------------------------

void show_toast_command(App& app, const framework::InvokeRequest& call, const framework::Responder& responder) {
  // Arguments are decoded in turn and the first failure is the answer, so nothing is posted unless
  // all four are good.
  auto title = args::required<std::string>(call, "title");
  if (!title) return responder.reject(title.error());
  auto body = args::required<std::string>(call, "body");
  if (!body) return responder.reject(body.error());
  auto sound = args::required<bool>(call, "sound");
  if (!sound) return responder.reject(sound.error());
  auto target = args::required<std::string>(call, "target");
  if (!target) return responder.reject(target.error());
  commands::reply(responder, show_toast(app, *title, *body, *sound, *target));
}

void window_focused_command(App& app, const framework::InvokeRequest&, const framework::Responder& responder) {
  commands::reply(responder, window_focused(app));
}

void set_unread_badge_command(App& app, const framework::InvokeRequest& call, const framework::Responder& responder) {
  auto count = args::required<std::uint32_t>(call, "count");
  if (!count) return responder.reject(count.error());
  commands::reply(responder, set_unread_badge(app, *count));
}

void request_attention_command(App& app, const framework::InvokeRequest& call, const framework::Responder& responder) {
  auto critical = args::required<bool>(call, "critical");
  if (!critical) return responder.reject(critical.error());
  commands::reply(responder, request_attention(app, *critical));
}

void request_attention_clear_command(App& app, const framework::InvokeRequest&,
                                     const framework::Responder& responder) {
  // Success carries no value, so the page receives null.
  commands::reply(responder, request_attention_clear(app));
}

}  // namespace morva::desktop_alerts
