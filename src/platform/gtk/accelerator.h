#pragma once
// Menu accelerators written as "CmdOrCtrl+Shift+N" and their GDK key and modifiers.

#include <optional>
#include <string_view>

#include <gdk/gdk.h>

namespace morva::gtk {

struct Accelerator {
  guint key = 0;  // lower-case keyval
  GdkModifierType modifiers = GdkModifierType(0);
  bool operator==(const Accelerator&) const = default;
};

// Nothing for text that names no key or an unknown modifier.
std::optional<Accelerator> parse_accelerator(std::string_view text);

}  // namespace morva::gtk
