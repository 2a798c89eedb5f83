/*
 * Turns a window entry's JSON into a WindowConfig and back, and looks up windows and plugin
 * sections in the configuration. Reading and writing share one table that pairs each JSON key with
 * a pointer to member, and std::visit picks the read or write overload from that member's type. A
 * key of a kind already handled therefore needs just a field and a table row, while a new kind
 * also needs an alternative in the variant and its own overloads.
 */
#include "framework/app_config.h"

#include <algorithm>
#include <array>
#include <variant>

#include "base/utf8.h"

namespace morva::framework {
namespace {

using TrafficLights = std::optional<std::pair<double, double>>;
using Colour = std::optional<Rgba>;
using Member = std::variant<bool WindowConfig::*, std::string WindowConfig::*, double WindowConfig::*,
                            std::optional<double> WindowConfig::*, TrafficLights WindowConfig::*,
                            Colour WindowConfig::*>;

struct Key {
  std::string_view name;
  Member member;
};

// Every key a window entry may hold, in the order they are written.
constexpr auto keys = std::to_array<Key>({
    {"label", &WindowConfig::label},
    {"create", &WindowConfig::create},
    {"url", &WindowConfig::url},
    {"title", &WindowConfig::title},
    {"width", &WindowConfig::width},
    {"height", &WindowConfig::height},
    {"minWidth", &WindowConfig::min_width},
    {"minHeight", &WindowConfig::min_height},
    {"maxWidth", &WindowConfig::max_width},
    {"maxHeight", &WindowConfig::max_height},
    {"x", &WindowConfig::x},
    {"y", &WindowConfig::y},
    {"center", &WindowConfig::center},
    {"titleBarStyle", &WindowConfig::title_bar_style},
    {"hiddenTitle", &WindowConfig::hidden_title},
    {"trafficLightPosition", &WindowConfig::traffic_light_position},
    {"backgroundColor", &WindowConfig::background_color},
    {"dragDropEnabled", &WindowConfig::drag_drop_enabled},
    {"zoomHotkeysEnabled", &WindowConfig::zoom_hotkeys_enabled},
    {"useHttpsScheme", &WindowConfig::use_https_scheme},
    {"backgroundThrottling", &WindowConfig::background_throttling},
    {"scrollBarStyle", &WindowConfig::scroll_bar_style},
    {"resizable", &WindowConfig::resizable},
    {"maximizable", &WindowConfig::maximizable},
    {"minimizable", &WindowConfig::minimizable},
    {"closable", &WindowConfig::closable},
    {"focus", &WindowConfig::focus},
    {"focusable", &WindowConfig::focusable},
    {"visible", &WindowConfig::visible},
    {"decorations", &WindowConfig::decorations},
    {"shadow", &WindowConfig::shadow},
    {"allowLinkPreview", &WindowConfig::allow_link_preview},
    {"generalAutofillEnabled", &WindowConfig::general_autofill_enabled},
    {"fullscreen", &WindowConfig::fullscreen},
    {"maximized", &WindowConfig::maximized},
    {"transparent", &WindowConfig::transparent},
    {"alwaysOnTop", &WindowConfig::always_on_top},
    {"alwaysOnBottom", &WindowConfig::always_on_bottom},
    {"visibleOnAllWorkspaces", &WindowConfig::visible_on_all_workspaces},
    {"contentProtected", &WindowConfig::content_protected},
    {"skipTaskbar", &WindowConfig::skip_taskbar},
    {"acceptFirstMouse", &WindowConfig::accept_first_mouse},
    {"incognito", &WindowConfig::incognito},
    {"browserExtensionsEnabled", &WindowConfig::browser_extensions_enabled},
    {"javascriptDisabled", &WindowConfig::javascript_disabled},
    {"disableInputAccessoryView", &WindowConfig::disable_input_accessory_view},
});

// The library refuses a value of the wrong kind by throwing; its text is the failure's.
// Sizes may be fractional.
template <class T>
Result<T> get(const OrderedJson& j) {
  // An integer converts to double here, so 800 reads as 800.0, while "800" in quotes throws and
  // becomes a failure.
  try {
    return j.get<T>();
  } catch (const OrderedJson::exception& e) {
    return fail(e.what());
  }
}

// Serves the bool, string and double members. For the optional ones the non-template overloads
// below win, being equally good matches.
template <class T>
Result<> read(const OrderedJson& j, T& out) {
  out = MORVA_TRY(get<T>(j));
  return {};
}
// An explicit null is refused like any other non-number; leaving the key out is the way to have no
// value.
Result<> read(const OrderedJson& j, std::optional<double>& out) {
  out = MORVA_TRY(get<double>(j));
  return {};
}

// {"x": 14, "y": 18}
Result<> read(const OrderedJson& j, TrafficLights& out) {
  // Size 2 with both names present rules out a third key. The check must come before the lookups,
  // as operator[] on a const object requires the key to exist.
  if (!j.is_object() || j.size() != 2 || !j.contains("x") || !j.contains("y"))
    return fail(json_refusal(j, "trafficLightPosition must be an object with exactly \"x\" and \"y\""));
  double x = MORVA_TRY(get<double>(j["x"]));
  double y = MORVA_TRY(get<double>(j["y"]));
  out.emplace(x, y);
  return {};
}

// [red, green, blue, alpha], each an integer from 0 to 255: the form the configuration
// file writes, with the alpha always given.
Result<> read(const OrderedJson& j, Colour& out) {
  // The kind is tested before get, so a string element is refused without throwing. 255.0 is
  // refused too, being a float.
  bool ok = j.is_array() && j.size() == 4 && std::ranges::all_of(j, [](const OrderedJson& c) {
              return c.is_number_integer() && c.get<std::int64_t>() >= 0 && c.get<std::int64_t>() <= 255;
            });
  if (!ok) return fail(json_refusal(j, "backgroundColor must be [r, g, b, a] with integers from 0 to 255"));
  auto c = [&](std::size_t i) { return static_cast<std::uint8_t>(j[i].get<int>()); };
  out = Rgba{c(0), c(1), c(2), c(3)};
  return {};
}

OrderedJson write(bool v) { return v; }
OrderedJson write(const std::string& v) { return v; }
OrderedJson write(double v) { return v; }
// This and the two overloads below dereference unchecked: call them only once present() has
// returned true.
OrderedJson write(const std::optional<double>& v) { return *v; }
OrderedJson write(const TrafficLights& v) { return {{"x", v->first}, {"y", v->second}}; }
// Alpha is written even at 255, because read accepts only four elements.
OrderedJson write(const Colour& v) { return OrderedJson::array({v->r, v->g, v->b, v->a}); }

template <class T>
bool present(const T&) { return true; }
template <class T>
bool present(const std::optional<T>& v) { return v.has_value(); }

}  // namespace

Result<WindowConfig> window_from_json(const OrderedJson& j) {
  if (!j.is_object()) return fail(json_refusal(j, "a window entry must be an object"));
  WindowConfig out;
  // Keys left out keep the struct's defaults: {"width": 1024} gives 1024 by 600 with the label
  // "main".
  for (const auto& [name, value] : j.items()) {
    auto key = std::ranges::find(keys, std::string_view(name), &Key::name);
    if (key == keys.end()) return fail(json_refusal(j, "unknown window key \"" + utf8::excerpt(name) + "\""));
    // The first failure ends the read, and the partly filled entry is dropped with it.
    MORVA_TRY(std::visit([&](auto member) { return read(value, out.*member); }, key->member));
  }
  return out;
}

void to_json(OrderedJson& j, const WindowConfig& w) {
  j = OrderedJson::object();
  for (const auto& key : keys)
    std::visit([&](auto member) {
      // Plain members are written even at their defaults. An empty optional gets no key, since a
      // null would be refused on reading back.
      if (present(w.*member)) j[std::string(key.name)] = write(w.*member);
    }, key.member);
}

// Gives the first match if labels repeat, null if none. The pointer goes into the vector, so
// adding or removing windows can invalidate it.
const WindowConfig* AppConfig::window(std::string_view label) const {
  auto it = std::ranges::find(windows, label, &WindowConfig::label);
  return it == windows.end() ? nullptr : &*it;
}

const OrderedJson* AppConfig::plugin(std::string_view name) const {
  // The map's default comparator has no string_view lookup, hence the temporary string.
  auto it = plugins.find(std::string(name));
  return it == plugins.end() ? nullptr : &it->second;
}

}  // namespace morva::framework
