#include "shell/setup.h"

namespace morva::setup {

using framework::App;
using framework::Result;

Result<> setup(App& app) {
  // Before the main window, in this order: the app service with its start-up switch to cloud
  // mode, the sign-in state, the identity state, the cache, the pending route, the saved files,
  // the last toast, the navigation hook, the web bundle store and its task, the native-client
  // update task. Each arrives with its own module.

  if (auto main = build_main_window(app); !main) return std::unexpected(main.error());

  // After it: the application menu, the deep-link intake and the main window's event handler.
  return {};
}

Result<framework::Window> build_main_window(App& app) {
  const auto* entry = app.config().window("main");
  if (!entry) return framework::fail("the configuration has no window labelled `main`");

  auto builder = framework::WindowBuilder::from_config(app, *entry);
  builder.initialization_script(kOsMarkerScript);
  // Built hidden so it is never seen at its default size before its saved state is back.
  builder.visible(false);
  auto window = builder.build();
  if (!window) return window;
  if (auto ws = app.state<framework::WindowStatePlugin>()) (void)(*ws)->restore(*window);
  (void)window->show();
  return window;
}

}  // namespace morva::setup
