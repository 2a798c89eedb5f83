/*
 * Keeps window geometry across restarts in one JSON file, an object with an entry per window
 * label. The constructor loads the file into `saved_`; `restore` lays an entry over the window's
 * present geometry through `restored_geometry`, and the saving calls go through `record` and then
 * `write`, which puts out the whole object. `mu_` guards `saved_`, and `record` and `write` rely
 * on their caller to hold it.
 */
#include "framework/plugins.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>

#include "base/fs.h"
#include "base/json_read.h"
#include "base/log.h"
#include "framework/app.h"

namespace morva::framework {

namespace {

// A saved integer as int64, the unsigned ones above its range at its top.
std::optional<std::int64_t> saved_integer(const Json& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_number_integer()) return std::nullopt;
  // Converting a larger unsigned value directly would turn it negative: a width of 2^63 would then
  // fail the positive check instead of being bounded.
  if (it->is_number_unsigned())
    return static_cast<std::int64_t>(
        std::min<std::uint64_t>(it->get<std::uint64_t>(), std::numeric_limits<std::int64_t>::max()));
  return it->get<std::int64_t>();
}

int bounded(std::int64_t v) {
  return static_cast<int>(std::clamp<std::int64_t>(v, -kMaxRestoredExtent, kMaxRestoredExtent));
}

}  // namespace

WindowStatePlugin::WindowStatePlugin(App& app, unsigned flags, std::filesystem::path file)
    : app_(app), flags_(flags), file_(std::move(file)) {
  fs::remove_temporaries_of(file_);
  auto text = fs::read_file(file_, 1u << 20);
  if (!text) return;  // none saved, or unreadable: the configured geometry stands
  auto parsed = json_read::parse(*text);
  // An array or a number is valid JSON too, but `saved_` is indexed by window label, which needs
  // an object.
  if (!parsed || !parsed->is_object()) {
    base::diag("[window-state]", "ignored " + file_.string() + ": " + (parsed ? "not a JSON object" : parsed.error().text));
    return;
  }
  saved_ = std::move(*parsed);
}

Geometry restored_geometry(Geometry g, const Json& entry, unsigned flags) {
  if (flags & kStateSize) {
    auto width = saved_integer(entry, "width"), height = saved_integer(entry, "height");
    // Width and height are taken together or not at all: 800 by 0 leaves both as they were.
    if (width && height && *width > 0 && *height > 0) {
      g.width = bounded(*width);
      g.height = bounded(*height);
    }
  }
  if (flags & kStatePosition) {
    if (auto x = saved_integer(entry, "x")) g.x = bounded(*x);
    if (auto y = saved_integer(entry, "y")) g.y = bounded(*y);
  }
  if (flags & kStateMaximized) {
    if (auto it = entry.find("maximized"); it != entry.end() && it->is_boolean()) g.maximized = it->get<bool>();
  }
  return g;
}

Result<> WindowStatePlugin::restore(const Window& window) {
  Json entry;
  {
    std::lock_guard lock(mu_);
    auto it = saved_.find(window.label());
    if (it == saved_.end() || !it->is_object()) return {};
    // A copy, so the window calls below, which may wait for the main thread, run without the lock.
    entry = *it;
  }
  const Geometry current = MORVA_TRY(window.geometry());
  return window.set_geometry(restored_geometry(current, entry, flags_));
}

void WindowStatePlugin::record(const Window& window) {
  auto g = window.geometry();
  // A window whose geometry cannot be read keeps the entry it had.
  if (!g) return;
  saved_[window.label()] =
      Json{{"x", g->x}, {"y", g->y}, {"width", g->width}, {"height", g->height}, {"maximized", g->maximized}};
}

Result<> WindowStatePlugin::write() {
  std::error_code ec;
  std::filesystem::create_directories(file_.parent_path(), ec);
  return fs::write_atomic(file_, saved_.dump(2));
}

Result<> WindowStatePlugin::save(const Window& window) {
  std::lock_guard lock(mu_);
  record(window);
  return write();
}

Result<> WindowStatePlugin::save_all() {
  std::lock_guard lock(mu_);
  // Entries of windows that are not open stay in `saved_` and are written back too.
  for (const auto& w : app_.windows()) record(w);
  return write();
}

Plugin window_state_plugin(unsigned flags) {
  return Plugin{"window-state", [flags](App& app) -> Result<> {
                  const auto dir = MORVA_TRY(app.data_dir());
                  app.manage(std::make_shared<WindowStatePlugin>(app, flags, dir / kWindowStateFile));
                  return {};
                }, {}};
}

}  // namespace morva::framework
