/*
 * Builds the application menu, acts on its events and brings the main window forward.
 * install_app_menu sets the result of build and routes events to handle, which works from item ids
 * alone. Commands meant for the page are sent on as one event carrying the id, while window, help
 * and quit actions are carried out here. show_main also serves callers on other threads by posting
 * its work to the main one.
 */
#include "shell/menu.h"

#include "config/release_settings.h"
#include "shell/shell_nav.h"

namespace morva::menu {

using framework::MenuItem;
using framework::Predefined;

namespace {

// The id is what handle compares, so a new id needs a branch there; an unknown id does nothing.
MenuItem item(std::string id, std::string label, std::optional<std::string> accelerator = std::nullopt) {
  return MenuItem{.id = std::move(id), .label = std::move(label), .accelerator = std::move(accelerator)};
}

// Such an item carries a predefined kind and no id, so handle has no branch for it.
MenuItem standard(Predefined p, std::string label = {}) { return MenuItem{.label = std::move(label), .predefined = p}; }

MenuItem submenu(std::string label, std::vector<MenuItem> items) {
  return MenuItem{.label = std::move(label), .items = std::move(items)};
}

// Read from the managed settings on each call; run::run registers them before it builds the
// application.
std::string web_host(framework::App& app) {
  auto settings = app.state<release_settings::ReleaseSettings>();
  return settings ? (*settings)->web_domain : std::string();
}

}  // namespace

framework::Menu build(framework::App& app) {
  const std::string brand = kBrand;
  const std::string host = web_host(app);

  framework::AboutMetadata about;
  about.name = app.config().product_name;
  about.version = app.package_info().version.to_string();
  about.website = "https://" + host;
  about.website_label = host;
  MenuItem about_item = standard(Predefined::About, "About " + brand);
  about_item.about = about;

  return framework::Menu{{
      submenu(app.config().product_name,
              {about_item, MenuItem::separator(), item("settings", "Settings\u2026", "CmdOrCtrl+,"),
               MenuItem::separator(), standard(Predefined::Services), MenuItem::separator(),
               standard(Predefined::Hide, "Hide " + brand), standard(Predefined::HideOthers),
               standard(Predefined::ShowAll), MenuItem::separator(), standard(Predefined::Quit, "Quit " + brand)}),
      submenu("File", {item("new-message", "New Message", "CmdOrCtrl+N"),
                       item("new-channel", "New Channel", "CmdOrCtrl+Shift+N"), MenuItem::separator(),
                       item("close-window", "Close Window", "CmdOrCtrl+W")}),
      submenu("Edit", {standard(Predefined::Undo), standard(Predefined::Redo), MenuItem::separator(),
                       standard(Predefined::Cut), standard(Predefined::Copy), standard(Predefined::Paste),
                       standard(Predefined::SelectAll)}),
      submenu("View", {item("back", "Back", "CmdOrCtrl+["), item("forward", "Forward", "CmdOrCtrl+]"),
                       MenuItem::separator(), standard(Predefined::Fullscreen)}),
      submenu("Window", {standard(Predefined::Minimize), standard(Predefined::Maximize, "Zoom"),
                         MenuItem::separator(), standard(Predefined::BringAllToFront)}),
      submenu("Help", {item("help", brand + " Help")}),
  }};
}

Result<> install_app_menu(framework::App& app) {
  // If the menu cannot be set, the error is returned and no handler is registered.
  if (auto set = app.set_menu(build(app)); !set) return set;
  app.on_menu_event(handle);
  return {};
}

void handle(framework::App& app, const std::string& id) {
  if (id == "settings" || id == "new-message" || id == "new-channel" || id == "back" || id == "forward") {
    // The window may be hidden when the item is chosen, so it is brought up before the page is
    // told to act.
    show_main(app);
    app.emit("morva://menu", id);
  } else if (id == "close-window") {
    // Hidden, not closed, so the window still exists for show_main to bring back.
    if (auto main = app.window("main")) (void)main->hide();
  } else if (id == "help") {
    shell_nav::open_external("https://" + web_host(app) + "/help");
  } else if (id == "open") {
    // build creates no item with the id "open" or "quit"; its own Quit entry is a predefined one.
    show_main(app);
  } else if (id == "quit") {
    app.exit(0);
  }
}

void show_main(framework::App& app, std::optional<std::string> activation_token) {
  // The application outlives its event loop, so a posted request may hold it by reference.
  auto bring_forward = [&app, token = std::move(activation_token)] {
    // Looked up when the work runs, not when it is posted, because the window may have gone in
    // between.
    auto main = app.window("main");
    if (!main) return;
    (void)main->unminimize();
    (void)main->show();
    (void)(token ? main->present(*token) : main->set_focus());
  };
  // On the main thread the window is handled before show_main returns. From another thread the
  // call returns once the work is posted, perhaps before the window appears.
  if (app.on_main_thread())
    bring_forward();
  else
    app.run_on_main(std::move(bring_forward));
}

}  // namespace morva::menu
