#include "framework/plugins.h"

#include "base/fs.h"
#include "framework/app.h"

namespace morva::framework {

WindowStatePlugin::WindowStatePlugin(App& app, unsigned flags, std::filesystem::path file)
    : app_(app), flags_(flags), file_(std::move(file)) {
  if (auto text = fs::read_file(file_, 1u << 20)) {
    auto parsed = Json::parse(*text, nullptr, false);
    if (parsed.is_object()) saved_ = std::move(parsed);
  }
}

Result<> WindowStatePlugin::restore(const Window& window) {
  Json entry;
  {
    std::lock_guard lock(mu_);
    auto it = saved_.find(window.label());
    if (it == saved_.end() || !it->is_object()) return {};
    entry = *it;
  }
  Geometry g = MORVA_TRY(window.geometry());
  auto number = [&](const char* key, int& out) {
    if (auto it = entry.find(key); it != entry.end() && it->is_number_integer()) out = it->get<int>();
  };
  if (flags_ & kStateSize) {
    number("width", g.width);
    number("height", g.height);
  }
  if (flags_ & kStatePosition) {
    number("x", g.x);
    number("y", g.y);
  }
  if (flags_ & kStateMaximized) {
    if (auto it = entry.find("maximized"); it != entry.end() && it->is_boolean()) g.maximized = it->get<bool>();
  }
  if (g.width <= 0 || g.height <= 0) return {};
  return window.set_geometry(g);
}

Result<> WindowStatePlugin::save_all() {
  std::lock_guard lock(mu_);
  for (const auto& w : app_.windows()) {
    auto g = w.geometry();
    if (!g) continue;
    saved_[w.label()] = Json{{"x", g->x}, {"y", g->y}, {"width", g->width}, {"height", g->height},
                             {"maximized", g->maximized}};
  }
  std::error_code ec;
  std::filesystem::create_directories(file_.parent_path(), ec);
  if (auto done = fs::write_atomic(file_, saved_.dump(2)); !done) return fail(done.error());
  return {};
}

Plugin window_state_plugin(unsigned flags) {
  return Plugin{"window-state", [flags](App& app) -> Result<> {
                  const auto dir = MORVA_TRY(app.data_dir());
                  app.manage(std::make_shared<WindowStatePlugin>(app, flags, dir / kWindowStateFile));
                  return {};
                }, {}};
}

}  // namespace morva::framework
