#pragma once
// The application menu and the main window's visibility.

#include <string>

#include "config/release_settings.h"
#include "framework/app.h"

namespace morva::menu {

using release_settings::kBrand;

// The menu bar: six submenus with their items.
framework::Menu build(framework::App& app);

// Builds the menu, makes it the application menu, then registers `handle` for its events.
Result<> install_app_menu(framework::App& app);

// Acts on one menu event; every failure inside is ignored.
void handle(framework::App& app, const std::string& id);

// Brings the main window forward: unminimize, show, focus, each failure ignored; nothing when
// there is no main window. Callable from any thread. With the activation token of the user's
// action (a second launch, a notification click) the desktop lets the window take the focus.
void show_main(framework::App& app, std::optional<std::string> activation_token = std::nullopt);

}  // namespace morva::menu
