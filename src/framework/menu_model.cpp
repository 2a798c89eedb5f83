/*
 * Builds the default application menu, writes a menu as JSON and finds an item in it. A menu is a
 * tree of items, and both the writer and the lookup walk it recursively from the top. The names
 * from predefined_name tie the two together: the same word goes into the JSON and is accepted by
 * the lookup, so an item without an id can still be addressed. No state is kept between calls.
 */
#include "framework/menu_model.h"

#include "framework/app_config.h"

namespace morva::framework {

// The views point at string literals, so they stay valid for the whole run. Changing a name here
// changes the JSON and the lookup at once.
std::string_view predefined_name(Predefined p) {
  switch (p) {
    case Predefined::None: return "";
    case Predefined::About: return "about";
    case Predefined::Services: return "services";
    case Predefined::Hide: return "hide";
    case Predefined::HideOthers: return "hide_others";
    case Predefined::ShowAll: return "show_all";
    case Predefined::Quit: return "quit";
    case Predefined::CloseWindow: return "close_window";
    case Predefined::Undo: return "undo";
    case Predefined::Redo: return "redo";
    case Predefined::Cut: return "cut";
    case Predefined::Copy: return "copy";
    case Predefined::Paste: return "paste";
    case Predefined::SelectAll: return "select_all";
    case Predefined::Minimize: return "minimize";
    case Predefined::Maximize: return "maximize";
    case Predefined::Fullscreen: return "fullscreen";
    case Predefined::BringAllToFront: return "bring_all_to_front";
    case Predefined::Separator: return "separator";
  }
  // Reached only by a value outside the enumerators. With no default case above, the compiler can
  // warn when a new enumerator lacks a name.
  return "";
}

namespace {

// Values equal to their defaults are left out, so a reader must take a missing "enabled" as true.
// A separator becomes just {"predefined": "separator"}.
Json item_to_json(const MenuItem& item) {
  Json j = Json::object();
  if (!item.id.empty()) j["id"] = item.id;
  if (!item.label.empty()) j["label"] = item.label;
  if (item.accelerator) j["accelerator"] = *item.accelerator;
  if (!item.enabled) j["enabled"] = false;
  if (item.predefined != Predefined::None) j["predefined"] = std::string(predefined_name(item.predefined));
  // Having children is what makes a submenu, so one with an empty list is written like a plain
  // item, without "items".
  if (item.is_submenu()) {
    j["items"] = Json::array();
    for (const auto& child : item.items) j["items"].push_back(item_to_json(child));
  }
  return j;
}

// The id stays empty, which is what lets find_menu_item match the item by its predefined name.
MenuItem predefined(Predefined p, std::string label, std::optional<std::string> accel = std::nullopt) {
  return MenuItem{.label = std::move(label), .accelerator = std::move(accel), .predefined = p};
}

MenuItem submenu(std::string label, std::vector<MenuItem> items) {
  return MenuItem{.label = std::move(label), .items = std::move(items)};
}

}  // namespace

// Searches depth first and returns the first match: "close_window" in the default menu gives the
// item under File, not the one under Window. The pointer goes into `menu`, so it holds only while
// that menu lives and its lists are unchanged.
const MenuItem* find_menu_item(const Menu& menu, std::string_view id) {
  // A lambda cannot name itself, so it is passed to itself as `self`.
  auto search = [&](auto& self, const std::vector<MenuItem>& items) -> const MenuItem* {
    for (const auto& item : items) {
      // An empty id must be turned away, because a plain item without an id has the empty
      // predefined name and would match it. An item with its own id no longer answers to its
      // predefined name.
      if (!id.empty() && (item.id == id || (item.id.empty() && predefined_name(item.predefined) == id))) return &item;
      if (const auto* found = self(self, item.items)) return found;
    }
    return nullptr;
  };
  return search(search, menu.submenus);
}

Json menu_to_json(const Menu& menu) {
  Json out = Json::array();
  for (const auto& sub : menu.submenus) out.push_back(item_to_json(sub));
  return out;
}

Menu default_menu(const PackageInfo& package) {
  AboutMetadata about;
  about.name = package.name;
  about.version = package.version.to_string();
  // Built apart from the list below because predefined() takes no metadata.
  MenuItem about_item = predefined(Predefined::About, "About " + package.name);
  about_item.about = about;
  return Menu{{
      submenu(package.name, {about_item, MenuItem::separator(), predefined(Predefined::Services, "Services"),
                             MenuItem::separator(), predefined(Predefined::Hide, "Hide " + package.name, "CmdOrCtrl+H"),
                             predefined(Predefined::HideOthers, "Hide Others", "Alt+CmdOrCtrl+H"),
                             predefined(Predefined::ShowAll, "Show All"), MenuItem::separator(),
                             predefined(Predefined::Quit, "Quit " + package.name, "CmdOrCtrl+Q")}),
      submenu("File", {predefined(Predefined::CloseWindow, "Close Window", "CmdOrCtrl+W")}),
      submenu("Edit", {predefined(Predefined::Undo, "Undo", "CmdOrCtrl+Z"),
                       predefined(Predefined::Redo, "Redo", "Shift+CmdOrCtrl+Z"), MenuItem::separator(),
                       predefined(Predefined::Cut, "Cut", "CmdOrCtrl+X"), predefined(Predefined::Copy, "Copy", "CmdOrCtrl+C"),
                       predefined(Predefined::Paste, "Paste", "CmdOrCtrl+V"),
                       predefined(Predefined::SelectAll, "Select All", "CmdOrCtrl+A")}),
      submenu("View", {predefined(Predefined::Fullscreen, "Toggle Full Screen", "Ctrl+CmdOrCtrl+F")}),
      submenu("Window", {predefined(Predefined::Minimize, "Minimize", "CmdOrCtrl+M"),
                         predefined(Predefined::Maximize, "Zoom"), MenuItem::separator(),
                         predefined(Predefined::CloseWindow, "Close Window", "CmdOrCtrl+W")}),
  }};
}

}  // namespace morva::framework
