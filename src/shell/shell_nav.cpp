/*
 * Sorts each URL a web view wants to visit into stay, open outside or refuse, and carries out the
 * result. The decision is a pure function shared by the navigation and new-window hooks. Links
 * leaving the application go to a detached thread that calls one process-wide hook. That hook has
 * to be installed first; until then outside links are silently dropped.
 */
#include "shell/shell_nav.h"

#include <pthread.h>

#include <functional>
#include <mutex>
#include <thread>

namespace morva::shell_nav {

namespace {

using Hook = std::function<void(const std::string&)>;

// Set at most once, then only read.
struct Opener {
  std::once_flag once;
  Hook hook;
  // Stored with release once `hook` is filled and loaded with acquire before it is read, so a
  // thread that sees true also sees the finished hook.
  std::atomic<bool> set{false};
} g_opener;

std::string origin_text(const url::Url& u) {
  std::string text = u.scheme + "://" + u.host.value_or("");
  if (u.port) text += ":" + std::to_string(*u.port);
  return text;
}

bool is_app_origin(std::string_view origin, std::optional<std::string_view> dev_origin) {
  return origin == framework::kAppOrigin || (dev_origin && origin == *dev_origin);
}

// The host with one trailing dot, which names the same host, taken off.
bool is_foreign_app_host(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  return host == kForeignAppHost;
}

}  // namespace

NavDecision decide(const url::Url& u, std::optional<std::string_view> dev_origin) {
  bool skip_origin = false;
  if (u.scheme == "about") {
    if (u.path == "blank" || u.path == "srcdoc") return NavDecision::allow();
    // Other about: pages, and blobs of foreign origins below, bypass the origin test. Being
    // neither web nor contact links, they end as Deny.
    skip_origin = true;
  } else if (u.scheme == "blob") {
    if (u.path.starts_with(std::string(framework::kAppOrigin) + "/")) return NavDecision::allow();
    if (dev_origin && u.path.starts_with(std::string(*dev_origin) + "/")) return NavDecision::allow();
    skip_origin = true;
  }
  if (!skip_origin && u.host && !u.host->empty() && is_app_origin(origin_text(u), dev_origin))
    return NavDecision::allow();

  bool web = (u.scheme == "http" || u.scheme == "https") && u.host && !u.host->empty();
  // Has to come before the External return, since this host would otherwise count as an ordinary
  // web link.
  if (web && is_foreign_app_host(*u.host)) return NavDecision::deny();
  // A bare "tel:" or "mailto:" has an empty path and is refused.
  bool contact = (u.scheme == "tel" || u.scheme == "mailto") && !u.path.empty();
  if (web || contact) return {NavDecision::Kind::External, u.href()};
  return NavDecision::deny();
}

bool on_navigation(framework::App& app, const url::Url& u, std::optional<std::string_view> dev_origin) {
  auto d = decide(u, dev_origin);
  switch (d.kind) {
    case NavDecision::Kind::Allow:
      return true;
    case NavDecision::Kind::External:
      open_external(std::move(d.url));
      return false;
    case NavDecision::Kind::Deny:
      // Logs the scheme alone, which keeps the rest of the URL out of the log.
      app.warn({"morva_app::shell_nav", "refused a navigation", {{"scheme", u.scheme}}});
      return false;
  }
  return false;
}

bool on_navigation_text(framework::App& app, const std::string& text) {
  auto u = url::parse(text);
  if (!u) {
    app.warn({"morva_app::shell_nav", "refused a navigation", {{"scheme", ""}}});
    return false;
  }
  return on_navigation(app, *u, std::nullopt);
}

bool on_new_window(const std::string& text) {
  if (auto u = url::parse(text)) {
    auto d = decide(*u, std::nullopt);
    if (d.kind == NavDecision::Kind::External) open_external(std::move(d.url));
  }
  // Also false for the application's own pages: asked for in a new window, they are neither opened
  // nor sent outside.
  return false;
}

void open_external(std::string url) {
  if (!g_opener.set.load(std::memory_order_acquire)) return;
  try {
    std::thread([url = std::move(url)] {
      // Linux limits thread names to 15 characters; this one has 13.
      pthread_setname_np(pthread_self(), "open-external");
      if (g_opener.set.load(std::memory_order_acquire)) g_opener.hook(url);
    }).detach();
  } catch (const std::system_error&) {
    // No thread: the link is dropped.
  }
}

void install(framework::App& app) {
  std::call_once(g_opener.once, [&] {
    // A weak handle: the hook must not keep the application alive past its end.
    g_opener.hook = [weak = app.weak_from_this()](const std::string& url) {
      auto app = weak.lock();
      if (!app) return;
      auto opener = app->state<framework::OpenerPlugin>();
      auto opened = opener ? (*opener)->opener->open_url(url) : Result<>(std::unexpected(opener.error()));
      if (!opened)
        app->warn({"morva_app::shell_nav", "could not open a link outside the app", {{"error", opened.error().text}}});
    };
    g_opener.set.store(true, std::memory_order_release);
  });
}

}  // namespace morva::shell_nav
