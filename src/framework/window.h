#pragma once
// Windows by label. A `Window` is a cheap handle; the framework keeps the record (hooks,
// event handlers) and the backend the native window. Operations may be called from any
// thread: off the main thread they are carried over to it and waited for, and once the loop
// has ended they fail at once. Runtime tasks should not wait: `co_await app.on_main(...)`.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/app_config.h"
#include "base/error.h"

namespace morva::framework {

class App;
struct WindowRecord;

enum class AttentionKind { Critical, Informational };

struct WindowEvent {
  enum class Kind { CloseRequested, Focused, Unfocused, Minimized, Destroyed };
  Kind kind;
  // CloseRequested only: a handler calls this to keep the window open.
  std::function<void()> prevent_close;
};

// A download of a web view, asked for (Requested) and then ended (Finished).
struct DownloadEvent {
  enum class Kind { Requested, Finished };
  Kind kind = Kind::Requested;
  std::string url;
  std::optional<std::string> suggested_name;   // Requested: from the response, if any
  std::filesystem::path destination;           // Requested: the hook sets where it goes
  std::optional<std::filesystem::path> path;   // Finished: where it was written
  bool success = false;                        // Finished
};

using NavigationHook = std::function<bool(const std::string& url)>;
using NewWindowHook = std::function<bool(const std::string& url)>;  // true = create one
using DownloadHook = std::function<bool(DownloadEvent& event)>;
using WindowEventHandler = std::function<void(const WindowEvent&)>;

// Where a window is and its page's size. While it is maximized or fullscreen these are the
// bounds it goes back to on leaving that state, as `set_geometry` takes them: a restart keeps
// the normal size of a maximized window.
struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
  bool maximized = false;
};

// The native side of one window, implemented by the backend. Called on the main thread only.
class NativeWindow {
 public:
  virtual ~NativeWindow() = default;
  virtual Result<> show() = 0;
  virtual Result<> hide() = 0;
  virtual Result<> unminimize() = 0;
  virtual Result<> set_focus() = 0;
  // Brings the window forward for the user's action that `activation_token` stands for (a
  // launch's startup id, a notification click): a window manager that prevents focus
  // stealing lets it through then.
  virtual Result<> present(const std::string& /*activation_token*/) { return set_focus(); }
  virtual Result<bool> is_focused() = 0;
  virtual Result<bool> is_visible() = 0;
  virtual Result<> set_badge_label(const std::optional<std::string>& label) = 0;
  virtual Result<> request_user_attention(std::optional<AttentionKind> kind) = 0;
  virtual Result<> reload() = 0;
  virtual Result<std::string> url() = 0;
  virtual Result<Geometry> geometry() = 0;
  virtual Result<> set_geometry(const Geometry& g) = 0;
  // Lets the user move the window with the pointer that is down now.
  virtual Result<> start_dragging() { return {}; }
  virtual Result<> toggle_maximize() {
    Geometry g = MORVA_TRY(geometry());
    g.maximized = !g.maximized;
    return set_geometry(g);
  }
  // Removes the native window. The backend then reports Destroyed.
  virtual void destroy() = 0;
};

// Everything the backend needs to make a window.
struct WindowSpec {
  WindowConfig config;               // label, sizes, flags
  std::string url;                   // absolute: "app://localhost/channel/"
  std::vector<std::string> init_scripts;  // run in the main frame before the page's scripts
};

class Window {
 public:
  explicit Window(std::shared_ptr<WindowRecord> record) : rec_(std::move(record)) {}
  const std::string& label() const;

  Result<> show() const;
  Result<> hide() const;
  Result<> unminimize() const;
  Result<> set_focus() const;
  Result<> present(std::string activation_token) const;
  Result<bool> is_focused() const;
  Result<bool> is_visible() const;
  Result<> set_badge_label(std::optional<std::string> label) const;
  Result<> request_user_attention(std::optional<AttentionKind> kind) const;
  Result<> reload() const;
  Result<std::string> url() const;
  Result<Geometry> geometry() const;
  Result<> set_geometry(Geometry g) const;
  Result<> start_dragging() const;
  Result<> toggle_maximize() const;
  // Asks the window to close: handlers of CloseRequested may keep it open.
  Result<> close() const;
  // Closes it without asking.
  Result<> destroy() const;
  void on_window_event(WindowEventHandler handler) const;

 private:
  std::shared_ptr<WindowRecord> rec_;
};

// Builds a webview window from a configuration entry or from code.
class WindowBuilder {
 public:
  WindowBuilder(App& app, std::string label, std::string url);
  static WindowBuilder from_config(App& app, const WindowConfig& entry);

  WindowBuilder& title(std::string t);
  WindowBuilder& inner_size(double w, double h);
  WindowBuilder& min_inner_size(double w, double h);
  WindowBuilder& center(bool c = true);
  WindowBuilder& visible(bool v);
  WindowBuilder& focused(bool f);
  WindowBuilder& resizable(bool r);
  WindowBuilder& initialization_script(std::string script);
  WindowBuilder& on_navigation(NavigationHook hook);
  WindowBuilder& on_new_window(NewWindowHook hook);
  WindowBuilder& on_download(DownloadHook hook);

  const WindowSpec& spec() const { return spec_; }
  Result<Window> build();

 private:
  App& app_;
  WindowSpec spec_;
  NavigationHook navigation_;
  NewWindowHook new_window_;
  DownloadHook download_;
};

// Resolves a window entry's URL: a relative one is a path under the app origin.
std::string resolve_window_url(std::string_view url);

}  // namespace morva::framework
