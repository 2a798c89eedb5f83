#pragma once
// Keeps every web view on the application's own pages: a navigation stays, is opened outside
// the application by the desktop's default handler, or is refused.

#include <optional>
#include <string>
#include <string_view>

#include "framework/access.h"
#include "framework/app.h"
#include "net/url.h"

namespace morva::shell_nav {

struct NavDecision {
  enum class Kind { Allow, External, Deny };
  Kind kind;
  std::string url;  // External: the text to open outside

  static NavDecision allow() { return {Kind::Allow, {}}; }
  static NavDecision deny() { return {Kind::Deny, {}}; }
  bool operator==(const NavDecision&) const = default;
};

// Elsewhere the application's pages live under this host name over http(s); here nothing of
// the application is served there, and whatever answers on it locally is not the application.
// Navigations to it are refused, not opened outside.
inline constexpr std::string_view kForeignAppHost = "app.localhost";

// Pure.
NavDecision decide(const url::Url& url, std::optional<std::string_view> dev_origin);

// The navigation hook: true lets the navigation proceed.
bool on_navigation(framework::App& app, const url::Url& url, std::optional<std::string_view> dev_origin);
// The same for a URL as the web view hands it over; one that does not parse is refused.
bool on_navigation_text(framework::App& app, const std::string& url);
// The new-window hook: opens an outside link outside and never creates a window.
bool on_new_window(const std::string& url);

// Opens `url` outside the application on a short-lived thread of its own; returns at once.
void open_external(std::string url);

// Stores the hook that opens URLs outside; only the first call counts.
void install(framework::App& app);

}  // namespace morva::shell_nav
