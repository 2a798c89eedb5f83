#include "shell/menu.h"

namespace morva::menu {

void show_main(framework::App& app) {
  auto bring_forward = [&app] {
    auto main = app.window("main");
    if (!main) return;
    (void)main->unminimize();
    (void)main->show();
    (void)main->set_focus();
  };
  if (app.on_main_thread())
    bring_forward();
  else
    app.run_on_main(bring_forward);
}

}  // namespace morva::menu
