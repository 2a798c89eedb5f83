#pragma once
// The application menu as data. The backend draws it; item activations come back by id.

#include <optional>
#include <string>
#include <vector>

#include "framework/json.h"

namespace morva::framework {

struct PackageInfo;

struct AboutMetadata {
  std::optional<std::string> name, version, short_version, authors, comments, copyright, license,
      website, website_label, credits;
};

// Standard items whose action the framework or the desktop performs itself.
enum class Predefined {
  None, About, Services, Hide, HideOthers, ShowAll, Quit, CloseWindow, Undo, Redo, Cut, Copy,
  Paste, SelectAll, Minimize, Maximize, Fullscreen, BringAllToFront, Separator,
};

struct MenuItem {
  std::string id;       // what an activation reports; empty for most predefined items
  std::string label;
  std::optional<std::string> accelerator;  // "CmdOrCtrl+Q" style
  bool enabled = true;
  Predefined predefined = Predefined::None;
  std::optional<AboutMetadata> about;  // Predefined::About
  std::vector<MenuItem> items;          // non-empty for a submenu

  static MenuItem separator() { return MenuItem{.predefined = Predefined::Separator}; }
  bool is_submenu() const { return !items.empty(); }
};

struct Menu {
  std::vector<MenuItem> submenus;
};

std::string_view predefined_name(Predefined p);
// The item with that id, or the predefined item of that name ("quit") when it has no id.
const MenuItem* find_menu_item(const Menu& menu, std::string_view id);
Json menu_to_json(const Menu& menu);

// The menu every application has until it installs its own.
Menu default_menu(const PackageInfo& package);

}  // namespace morva::framework
