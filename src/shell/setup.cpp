#include "shell/setup.h"

#include "base/log.h"
#include "cloud/app_service.h"
#include "cloud/cache.h"
#include "config/http_settings.h"
#include "config/release_settings.h"
#include "device_keys/store.h"
#include "identity/identity_http.h"
#include "identity/session_file.h"
#include "identity/native_signin.h"
#include "shell/deep_link.h"
#include "shell/desktop_alerts.h"
#include "shell/downloads.h"
#include "shell/menu.h"
#include "shell/run.h"
#include "shell/shell_nav.h"
#include "web_bundle/shell_update.h"
#include "web_bundle/store.h"
#include "web_bundle/task.h"

namespace morva::setup {

using framework::App;
using framework::WindowEvent;

namespace {

// Closing the main window only hides it; a focus gain clears a pending attention request.
// The main window is looked up at each event, never held.
void on_main_window_event(App& app, const WindowEvent& event) {
  switch (event.kind) {
    case WindowEvent::Kind::CloseRequested:
      event.prevent_close();
      if (auto main = app.window("main")) (void)main->hide();
      break;
    case WindowEvent::Kind::Focused:
      if (auto main = app.window("main")) (void)main->request_user_attention(std::nullopt);
      desktop_alerts::on_window_focused(app);
      break;
    default:
      break;
  }
}

}  // namespace

Result<std::optional<std::string>> open_web_bundle(App& app) {
  const auto dir = MORVA_TRY(app.data_dir());
  web_bundle::Store store(dir / "web-bundles", std::string(web_bundle::kBakedVersion), web_bundle::kMaxTotal,
                          web_bundle::kMaxFile);
  auto on_probation = store.startup();

  const auto& plugins = app.config().plugins;
  const auto entry = plugins.find("webBundle");
  std::string builtin_base;
  if (auto settings = app.state<release_settings::ReleaseSettings>()) builtin_base = (*settings)->update_base;
  auto config = web_bundle::Config::from_json_with(entry == plugins.end() ? nullptr : &entry->second, false,
                                                   builtin_base);
  app.manage(std::make_shared<web_bundle::WebBundle>(std::move(store), std::move(config)));
  return on_probation;
}

void open_cloud_bridge(App& app) {
  app_service::MorvaAppService::Binding binding;
  binding.clock = &app.clock();
  if (auto settings = app.state<release_settings::ReleaseSettings>()) {
    binding.web_domains = {(*settings)->web_domain, (*settings)->work_web_domain};
    binding.client_options = http_settings::client_options(**settings);
  }
  auto service = std::make_shared<app_service::MorvaAppService>(std::move(binding));
  // Blocks start-up for as long as building a client takes; without it the page starts in
  // mode none and may bind itself later.
  if (auto bound = service->set_mode(app_service::AppMode::Cloud, {}); !bound)
    base::diag("[startup]", "cloud mode init failed: " + bound.error().text);
  app.manage(std::move(service));
}

namespace {

// What writes killed mid-way left in the data directory; nothing of this process writes yet.
void remove_leftovers(App& app) {
  auto dir = app.data_dir();
  if (!dir) return;
  session_file::remove_leftovers(*dir);
  if (auto store = device_keys::store_for(app)) store->remove_leftovers();
}

}  // namespace

Result<> setup(App& app) {
  remove_leftovers(app);
  open_cloud_bridge(app);
  app.manage(std::make_shared<native_signin::SignInState>(app.clock(), [](framework::App& a) { menu::show_main(a); }));
  app.manage(MORVA_TRY(identity_http::IdentityState::create(app)));
  app.manage(cache::Cache::open(app));

  app.manage(std::make_shared<deep_link::PendingRoute>());
  app.manage(std::make_shared<downloads::SavedFiles>());
  app.manage(std::make_shared<desktop_alerts::LastToast>());
  shell_nav::install(app);

  web_bundle::install(app, MORVA_TRY(open_web_bundle(app)));
  shell_update::install(app);

  auto main = MORVA_TRY(build_main_window(app));

  if (auto menu = menu::install_app_menu(app); !menu) return menu;

  // Deep links: those arriving from now on, then those the program was launched with.
  if (auto links = app.state<framework::DeepLinkPlugin>()) {
    (*links)->on_open_url([](App& a, const Json& payload) { run::on_open_urls(a, payload, deep_link::open); });
    if (auto current = (*links)->current())
      for (const auto& url : *current) deep_link::open(app, url);
  }

  main.on_window_event([&app](const WindowEvent& e) { on_main_window_event(app, e); });
  return {};
}

Result<framework::Window> build_main_window(App& app) {
  const auto* entry = app.config().window("main");
  if (!entry) return fail("the configuration has no window labelled `main`");

  auto builder = framework::WindowBuilder::from_config(app, *entry);
  builder.initialization_script(kOsMarkerScript);
  builder.on_navigation([&app](const std::string& url) { return shell_nav::on_navigation_text(app, url); });
  builder.on_new_window(shell_nav::on_new_window);
  builder.on_download([&app](framework::DownloadEvent& e) { return downloads::on_download(app, e); });
  // Built hidden so it is never seen at its default size: the build brings its saved state
  // back (once: the window-state plugin restores every window as it is built).
  builder.visible(false);
  auto window = builder.build();
  if (!window) return window;
  (void)window->show();
  return window;
}

}  // namespace morva::setup
