/*
 * Parses a menu accelerator into a GDK key and a modifier mask. parse_accelerator splits the text
 * at "+", reads the last piece as the key and the pieces before it as modifiers. One unknown piece
 * voids the whole text. Between the helpers a key of 0 means that no key was found.
 */
#include "platform/gtk/accelerator.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <string>
#include <utility>
#include <vector>

namespace morva::gtk {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The unsigned char parameter matters: tolower is undefined for the negative values a plain char
  // can have.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::optional<GdkModifierType> modifier(const std::string& name) {
  static constexpr std::array<std::pair<std::string_view, GdkModifierType>, 13> kModifiers{{
      {"cmdorctrl", GDK_CONTROL_MASK},
      {"commandorcontrol", GDK_CONTROL_MASK},
      {"cmdorcontrol", GDK_CONTROL_MASK},
      {"commandorctrl", GDK_CONTROL_MASK},
      {"ctrl", GDK_CONTROL_MASK},
      {"control", GDK_CONTROL_MASK},
      {"shift", GDK_SHIFT_MASK},
      {"alt", GDK_MOD1_MASK},
      {"option", GDK_MOD1_MASK},
      // There is no Command key here; a shortcut that asks for it alone takes Super.
      {"cmd", GDK_SUPER_MASK},
      {"command", GDK_SUPER_MASK},
      {"super", GDK_SUPER_MASK},
      {"meta", GDK_SUPER_MASK},
  }};
  for (const auto& [text, mask] : kModifiers) {
    if (name == text) return mask;
  }
  return std::nullopt;
}

guint named_key(const std::string& name) {
  static constexpr std::array<std::pair<std::string_view, guint>, 24> kKeys{{
      {"plus", GDK_KEY_plus},           {"minus", GDK_KEY_minus},
      {"space", GDK_KEY_space},         {"tab", GDK_KEY_Tab},
      {"enter", GDK_KEY_Return},        {"return", GDK_KEY_Return},
      {"escape", GDK_KEY_Escape},       {"esc", GDK_KEY_Escape},
      {"backspace", GDK_KEY_BackSpace}, {"delete", GDK_KEY_Delete},
      {"insert", GDK_KEY_Insert},       {"home", GDK_KEY_Home},
      {"end", GDK_KEY_End},             {"pageup", GDK_KEY_Page_Up},
      {"pagedown", GDK_KEY_Page_Down},  {"up", GDK_KEY_Up},
      {"down", GDK_KEY_Down},           {"left", GDK_KEY_Left},
      {"right", GDK_KEY_Right},         {"arrowup", GDK_KEY_Up},
      {"arrowdown", GDK_KEY_Down},      {"arrowleft", GDK_KEY_Left},
      {"arrowright", GDK_KEY_Right},    {"comma", GDK_KEY_comma},
  }};
  for (const auto& [text, key] : kKeys) {
    if (name == text) return key;
  }
  // F1 to F24.
  if (name.size() >= 2 && name[0] == 'f') {
    unsigned n = 0;
    // The number must fill the rest of the name, so "f1x" is no function key. The F keyvals are
    // consecutive: "f5" gives GDK_KEY_F1 + 4.
    const auto [end, ec] = std::from_chars(name.data() + 1, name.data() + name.size(), n);
    if (ec == std::errc() && end == name.data() + name.size() && n >= 1 && n <= 24)
      return GDK_KEY_F1 + (n - 1);
  }
  return 0;
}

guint key_of(std::string_view token) {
  if (token.size() == 1) {
    // Lowering makes "N" and "n" the same key; Shift counts only when written as a modifier.
    return gdk_keyval_to_lower(gdk_unicode_to_keyval(static_cast<unsigned char>(token[0])));
  }
  const std::string name = lower(token);
  if (guint key = named_key(name)) return key;
  // GDK's own names ("bracketleft", "KP_Add") as a last resort.
  const guint key = gdk_keyval_from_name(std::string(token).c_str());
  return key == GDK_KEY_VoidSymbol ? 0 : gdk_keyval_to_lower(key);
}

}  // namespace

std::optional<Accelerator> parse_accelerator(std::string_view text) {
  // "Ctrl++" names the plus key, which the split below cannot see.
  const bool plus_key = text.size() > 2 && text.ends_with("++");
  // "Ctrl++" is cut to "Ctrl" and the plus is put back as the last token after the split. The size
  // test leaves a bare "++" to the split, which refuses it for its empty last token.
  if (plus_key) text.remove_suffix(2);
  std::vector<std::string_view> tokens;
  for (std::size_t start = 0;;) {
    const std::size_t plus = text.find('+', start);
    // For the last token `plus` is npos and the length is huge; substr cuts it at the end of the
    // text.
    tokens.push_back(text.substr(start, plus - start));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  if (plus_key) tokens.push_back("+");
  if (tokens.empty() || tokens.back().empty()) return std::nullopt;

  Accelerator acc;
  for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
    // An empty piece is no modifier, so "+N" and "Ctrl++N" are refused here.
    const auto mask = modifier(lower(tokens[i]));
    if (!mask) return std::nullopt;
    acc.modifiers = GdkModifierType(acc.modifiers | *mask);
  }
  acc.key = key_of(tokens.back());
  if (acc.key == 0) return std::nullopt;
  return acc;
}

}  // namespace morva::gtk
