#pragma once
// What the framework reads of the configuration tree. The tree itself is data the product
// builds at start-up (config/); this is its typed form.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/semver.h"
#include "framework/json.h"

namespace morva::framework {

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  bool operator==(const Rgba&) const = default;
};

// One entry of the window list: the keys and defaults of a webview window. The JSON form uses
// the camelCase keys of the configuration file; unknown keys are refused so a typo in the
// tree cannot silently fall back to a default.
struct WindowConfig {
  std::string label = "main";
  bool create = true;
  std::string url = "index.html";  // relative to the app scheme root, or an absolute URL
  std::string title;
  double width = 800, height = 600;
  std::optional<double> min_width, min_height, max_width, max_height, x, y;
  bool center = false;
  std::string title_bar_style = "Visible";
  bool hidden_title = false;
  std::optional<std::pair<double, double>> traffic_light_position;
  std::optional<Rgba> background_color;
  bool drag_drop_enabled = true;
  bool zoom_hotkeys_enabled = false;
  bool use_https_scheme = false;
  std::string background_throttling = "suspend";
  std::string scroll_bar_style = "default";
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool focus = true, focusable = true, visible = true, decorations = true, shadow = true;
  bool allow_link_preview = true, general_autofill_enabled = true;
  bool fullscreen = false, maximized = false, transparent = false, always_on_top = false;
  bool always_on_bottom = false, visible_on_all_workspaces = false, content_protected = false;
  bool skip_taskbar = false, accept_first_mouse = false, incognito = false;
  bool browser_extensions_enabled = false, javascript_disabled = false;
  bool disable_input_accessory_view = false;

  bool operator==(const WindowConfig&) const = default;
};

Result<WindowConfig> window_from_json(const OrderedJson& j);
void to_json(OrderedJson& j, const WindowConfig& w);

struct SecurityConfig {
  std::optional<std::string> csp;  // the policy text: directives joined by "; "
  bool freeze_prototype = false;
  bool dangerous_disable_asset_csp_modification = false;
  bool asset_protocol_enabled = false;
  std::vector<std::string> capabilities;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  SecurityConfig security;
  bool page_global_interface = false;    // the script interface as a global of the page
  bool macos_private_interface = false;  // the macOS private-interface option
  bool linux_application_id = false;     // the Linux application-id option
  std::string dev_url;                   // development builds only
  std::string frontend_dist;
  std::vector<std::string> bundle_icons;
  std::map<std::string, OrderedJson> plugins;  // plugin name -> its section

  const WindowConfig* window(std::string_view label) const;
  const OrderedJson* plugin(std::string_view name) const;
};

// The package information of the start-up context.
struct PackageInfo {
  std::string name;
  base::SemVer version;
  std::string authors;
  std::string description;
  std::string crate_name;
};

}  // namespace morva::framework
