/*
 * Makes the plugins for updates, opening links, dialogs, notifications and deep links. Except for
 * the empty one, each factory returns a Plugin whose initialiser builds a service object from the
 * app's configuration or platform and hands it to app.manage. Nothing is set up until that
 * initialiser runs. The deep-link service also filters launch URLs by scheme and passes later
 * events on to its listeners.
 */
#include "framework/plugins.h"

#include <algorithm>
#include <cctype>

#include "base/fs.h"
#include "framework/app.h"
#include "framework/updater.h"

namespace morva::framework {

Plugin empty_plugin(std::string name) { return Plugin{std::move(name), {}, {}}; }

Plugin updater_plugin() {
  return Plugin{"updater", [](App& app) -> Result<> {
                  auto updater = std::make_shared<UpdaterPlugin>();
                  updater->current_version = app.package_info().version.to_string();
                  updater->executable = executable_path();
                  // What an update killed while it was written left beside the executable.
                  if (!updater->executable.empty()) fs::remove_temporaries_of(updater->executable);
                  // A missing section, or a value of the wrong type, is not an error: the field
                  // keeps the default of UpdaterPlugin.
                  if (const auto* section = app.config().plugin("updater"); section && section->is_object()) {
                    if (auto it = section->find("pubkey"); it != section->end() && it->is_string())
                      updater->pubkey = it->get<std::string>();
                    if (auto it = section->find("requireSignedVersion"); it != section->end() && it->is_boolean())
                      updater->require_signed_version = it->get<bool>();
                  }
                  app.manage(std::move(updater));
                  return {};
                }, {}};
}

Plugin opener_plugin(bool open_js_links) {
  // The flag is captured by value because the initialiser runs after this function has returned.
  return Plugin{"opener", [open_js_links](App& app) -> Result<> {
                  // The service holds a plain pointer to the platform's opener and does not own
                  // it, so the platform must outlive its use. The dialog and notification services
                  // below do the same.
                  app.manage(std::make_shared<OpenerPlugin>(&app.platform().opener(), open_js_links));
                  return {};
                }, {}};
}

Plugin dialog_plugin() {
  return Plugin{"dialog", [](App& app) -> Result<> {
                  app.manage(std::make_shared<DialogPlugin>(&app.platform().dialogs()));
                  return {};
                }, {}};
}

Plugin notification_plugin() {
  return Plugin{"notification", [](App& app) -> Result<> {
                  app.manage(std::make_shared<NotificationPlugin>(&app.platform().notifier()));
                  return {};
                }, {}};
}

// --- deep links -------------------------------------------------------------------------------

DeepLinkPlugin::DeepLinkPlugin(const std::vector<std::string>& launch_args, std::vector<std::string> schemes)
    : schemes_(std::move(schemes)) {
  // Filled here and not in the initialiser list: current_ is declared before schemes_, so there it
  // would be computed while schemes_ was not yet constructed.
  current_ = registered_urls(launch_args);
}

std::vector<std::string> DeepLinkPlugin::registered_urls(const std::vector<std::string>& args) const {
  std::vector<std::string> urls;
  for (const auto& a : args) {
    auto colon = a.find(':');
    if (colon == std::string::npos) continue;
    std::string scheme = a.substr(0, colon);
    for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (std::ranges::find(schemes_, scheme) != schemes_.end()) urls.push_back(a);
  }
  return urls;
}

// Needs no lock, because current_ is set in the constructor and dispatch does not change it.
Result<std::vector<std::string>> DeepLinkPlugin::current() const { return current_; }

// A listener gets the events dispatched after it was added; earlier ones are not repeated.
void DeepLinkPlugin::on_open_url(Listener listener) {
  std::lock_guard lock(mu_);
  listeners_.push_back(std::move(listener));
}

// Listeners run on a copy with the lock released, so one may call on_open_url without deadlock.
// What it adds is called from the next event on.
void DeepLinkPlugin::dispatch(App& app, const Json& payload) {
  std::vector<Listener> copy;
  {
    std::lock_guard lock(mu_);
    copy = listeners_;
  }
  for (auto& l : copy) l(app, payload);
}

// Reads the schemes from {"desktop": {"schemes": ["myapp"]}} in the plugin's section, skipping
// entries that are not strings. Without that list no scheme is registered, and no launch URL is
// kept.
Plugin deep_link_plugin() {
  return Plugin{"deep-link", [](App& app) -> Result<> {
                  std::vector<std::string> schemes;
                  if (const auto* section = app.config().plugin("deep-link"); section && section->is_object()) {
                    auto desktop = section->find("desktop");
                    if (desktop != section->end() && desktop->is_object()) {
                      auto list = desktop->find("schemes");
                      if (list != desktop->end() && list->is_array())
                        for (const auto& s : *list)
                          if (s.is_string()) schemes.push_back(s.get<std::string>());
                    }
                  }
                  app.manage(std::make_shared<DeepLinkPlugin>(app.platform().launch_urls(), std::move(schemes)));
                  return {};
                }, {}};
}

}  // namespace morva::framework
