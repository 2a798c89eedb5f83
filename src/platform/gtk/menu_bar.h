#pragma once
// The application menu drawn as a GTK menu bar, one per window.

#include <functional>
#include <memory>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "framework/menu_model.h"
#include "platform/gtk/gobject_ptr.h"

namespace morva::gtk {

// What items that the desktop does not perform itself turn into.
struct MenuActions {
  std::function<void(const std::string& id)> custom;
  std::function<void()> quit;
};

struct MenuBar {
  GtkWidget* widget = nullptr;  // floating until packed into the window
  GObjectPtr<GtkAccelGroup> accel_group;  // to add to the window
};

// Builds the bar for one window; its standard items act on that window and its web view.
MenuBar build_menu_bar(const framework::Menu& menu, GtkWindow* window, WebKitWebView* web_view,
                       std::shared_ptr<const MenuActions> actions);

}  // namespace morva::gtk
