#pragma once
// Plugins: a name, an initialiser run at build time in registration order, and page scripts.
// The standard plugins register their service in the state registry, so code that needs one
// finds it by type (and gets the registry's missing-state error when it was never registered).

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "framework/json.h"
#include "framework/platform.h"

namespace morva::framework {

class App;

struct Plugin {
  std::string name;
  std::function<Result<>(App&)> init;     // may be empty
  std::vector<std::string> page_scripts;  // added to every web view, before the page's scripts
};

// A plugin with a name only: no commands, no hooks, no page script.
Plugin empty_plugin(std::string name);

// --- single instance --------------------------------------------------------------------
// A second launch with the same data directory hands its arguments and working directory to
// the first and exits 0, or exits 1 when the first does not take them within about 2 s. Only
// processes of the same user are listened to.
// `activation_token`: the second launch's, to bring a window forward with.
using SecondInstanceCallback = std::function<void(App&, std::vector<std::string> args, std::string cwd,
                                                  std::optional<std::string> activation_token)>;
class SingleInstanceListener;
struct SingleInstancePlugin {
  SecondInstanceCallback callback;
  std::shared_ptr<SingleInstanceListener> listener;  // absent when no socket could be made
  // When the loop has ended: later launches start anew instead of handing over to a program
  // that is leaving.
  void stop_listening();
  // Ends the listener's own thread: before the clock drops its sleepers, some of which are the
  // listener's.
  void shutdown();
};
Plugin single_instance_plugin(SecondInstanceCallback callback);

// --- window state -----------------------------------------------------------------------
// Size, position and maximized state of every window survive a restart (a file in the
// application data directory, written at exit and when a window closes).
enum StateFlags : unsigned { kStateSize = 1, kStatePosition = 2, kStateMaximized = 4 };

class WindowStatePlugin {
 public:
  WindowStatePlugin(App& app, unsigned flags, std::filesystem::path file);
  // Applies the saved state of `window`, if any.
  Result<> restore(const Window& window);
  // Records the state of `window` (one that is closing) and writes the file.
  Result<> save(const Window& window);
  // Records the state of every open window and writes the file.
  Result<> save_all();
  const std::filesystem::path& file() const { return file_; }

 private:
  void record(const Window& window);  // under mu_
  Result<> write();                   // under mu_
  App& app_;
  unsigned flags_;
  std::filesystem::path file_;
  std::mutex mu_;
  Json saved_ = Json::object();
};
inline constexpr const char* kWindowStateFile = ".window-state.json";
Plugin window_state_plugin(unsigned flags);

// The bound of a restored width, height or coordinate where the screen is unknown: beyond
// any screen, and far enough from the int range that sums with it stay in it.
inline constexpr int kMaxRestoredExtent = 16384;
// `current` with the saved values of `entry` that `flags` name. Values beyond the bound are
// clamped to it; a size that is not positive keeps the current one.
Geometry restored_geometry(Geometry current, const Json& entry, unsigned flags);

// --- updater ----------------------------------------------------------------------------
// The native-client updater (framework/updater.h), configured from its section ("pubkey",
// "requireSignedVersion"), the package version and the running executable.
Plugin updater_plugin();

// --- opener, dialog, notification --------------------------------------------------------
struct OpenerPlugin {
  Opener* opener = nullptr;
  bool open_js_links = false;
};
Plugin opener_plugin(bool open_js_links);

struct DialogPlugin {
  Dialogs* dialogs = nullptr;
};
Plugin dialog_plugin();

struct NotificationPlugin {
  Notifier* notifier = nullptr;
};
Plugin notification_plugin();

// --- deep links ---------------------------------------------------------------------------
// URLs opened with the program: those it was launched with (`current`), and a new-URL event
// (a JSON array of URL strings) while it runs.
class DeepLinkPlugin {
 public:
  using Listener = std::function<void(App&, const Json& payload)>;
  // The launch arguments are kept when they are URLs of a registered scheme.
  DeepLinkPlugin(const std::vector<std::string>& launch_args, std::vector<std::string> schemes);
  // The arguments that are URLs of a registered scheme, in order.
  std::vector<std::string> registered_urls(const std::vector<std::string>& args) const;
  Result<std::vector<std::string>> current() const;
  const std::vector<std::string>& schemes() const { return schemes_; }
  void on_open_url(Listener listener);
  void dispatch(App& app, const Json& payload);

 private:
  std::vector<std::string> current_;
  std::vector<std::string> schemes_;
  mutable std::mutex mu_;
  std::vector<Listener> listeners_;
};
Plugin deep_link_plugin();

}  // namespace morva::framework
