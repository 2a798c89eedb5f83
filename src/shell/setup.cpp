#include "shell/setup.h"

#include "shell/deep_link.h"
#include "shell/desktop_alerts.h"
#include "shell/downloads.h"
#include "shell/menu.h"
#include "shell/run.h"
#include "shell/shell_nav.h"

namespace morva::setup {

using framework::App;
using framework::Result;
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

Result<> setup(App& app) {
  // The app service with its start-up switch to cloud mode, the sign-in state, the identity
  // state and the cache are created here first, in that order, once the cloud bridge and sign-in
  // are offered.

  app.manage(std::make_shared<deep_link::PendingRoute>());
  app.manage(std::make_shared<downloads::SavedFiles>());
  app.manage(std::make_shared<desktop_alerts::LastToast>());
  shell_nav::install(app);

  // The web bundle store with its start-up repair and task, and the native-client update task,
  // are started here once web bundles are offered.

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
  if (!entry) return framework::fail("the configuration has no window labelled `main`");

  auto builder = framework::WindowBuilder::from_config(app, *entry);
  builder.initialization_script(kOsMarkerScript);
  builder.on_navigation([&app](const std::string& url) { return shell_nav::on_navigation_text(app, url); });
  builder.on_new_window(shell_nav::on_new_window);
  builder.on_download([&app](framework::DownloadEvent& e) { return downloads::on_download(app, e); });
  // Built hidden so it is never seen at its default size before its saved state is back.
  builder.visible(false);
  auto window = builder.build();
  if (!window) return window;
  if (auto ws = app.state<framework::WindowStatePlugin>()) (void)(*ws)->restore(*window);
  (void)window->show();
  return window;
}

}  // namespace morva::setup
