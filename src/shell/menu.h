#pragma once
// The application menu and the main window's visibility.

#include "framework/app.h"

namespace morva::menu {

// Brings the main window forward: unminimize, show, focus, each failure ignored; nothing when
// there is no main window. Callable from any thread.
void show_main(framework::App& app);

}  // namespace morva::menu
