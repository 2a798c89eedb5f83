#pragma once
// Desktop alerts: notifications, the unread badge and attention requests.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/poison.h"
#include "framework/app.h"

namespace morva::desktop_alerts {

// The target route of the last toast posted while the main window had no focus, and when.
struct LastToast {
  poison::Mutex<std::optional<std::pair<std::string, std::chrono::steady_clock::time_point>>> slot;
};

inline constexpr std::size_t kMaxTargetBytes = 2048;
inline constexpr std::size_t kMaxTitleChars = 256;
inline constexpr std::size_t kMaxBodyChars = 1024;
// A focus of the main window this soon after a toast counts as a click on it (inclusive).
inline constexpr std::chrono::seconds kClickWindow{15};
inline constexpr const char* kSoundName = "NSUserNotificationDefaultSoundName";
inline constexpr const char* kToastClickEvent = "morva://toast-click";

// `text` when it has at most `n` characters (scalar values); otherwise its first n - 1 and "…".
// `n` is at least 1.
std::string truncate_chars(std::string_view text, std::size_t n);

// Why a non-empty toast target is refused, or nothing.
std::optional<std::string> target_error(std::string_view target);

// The bodies of the commands; each error is the text the page gets.
Result<> show_toast(framework::App& app, const std::string& title, const std::string& body,
                               bool sound, const std::string& target);
Result<bool> window_focused(framework::App& app);
Result<> set_unread_badge(framework::App& app, std::uint32_t count);
Result<> request_attention(framework::App& app, bool critical);
Result<> request_attention_clear(framework::App& app);

// The main window gained the focus: a toast remembered at most 15 s ago counts as clicked.
void on_window_focused(framework::App& app);

// The commands: decode their arguments, then call the bodies above. Main thread.
void show_toast_command(framework::App& app, const framework::InvokeRequest& call,
                        const framework::Responder& responder);
void window_focused_command(framework::App& app, const framework::InvokeRequest& call,
                            const framework::Responder& responder);
void set_unread_badge_command(framework::App& app, const framework::InvokeRequest& call,
                              const framework::Responder& responder);
void request_attention_command(framework::App& app, const framework::InvokeRequest& call,
                               const framework::Responder& responder);
void request_attention_clear_command(framework::App& app, const framework::InvokeRequest& call,
                                     const framework::Responder& responder);

}  // namespace morva::desktop_alerts
