#pragma once
// The desktop as the framework sees it. One implementation draws real windows (platform/gtk),
// one is driven by a script (platform/headless). Product code never talks to it directly: it
// goes through App, Window and the plugins.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "framework/authenticator.h"
#include "base/error.h"
#include "framework/json.h"
#include "framework/keyring.h"
#include "framework/log_sink.h"
#include "framework/menu_model.h"
#include "framework/window.h"

namespace morva::framework {

// A page event whose payload is already JSON text.
struct RawEvent {
  std::string_view name;
  std::string_view payload;
};

class App;

// Calls from the backend into the framework for one window. The framework implements it.
class WindowCallbacks {
 public:
  virtual ~WindowCallbacks() = default;
  virtual bool on_navigation(const std::string& url) = 0;
  virtual bool on_new_window(const std::string& url) = 0;
  virtual bool on_download(DownloadEvent& event) = 0;
  virtual void on_event(WindowEvent::Kind kind) = 0;
};

struct Notification {
  std::string title;
  std::optional<std::string> body;
  std::optional<std::string> sound;
};

struct SaveDialogOptions {
  std::optional<std::string> suggested_name;
  std::optional<std::filesystem::path> folder;
  std::string title;
  // The label of the window that asked: the panel is modal for it (when it is still there).
  std::optional<std::string> parent;
};

// Opening URLs and files with the desktop's default handler.
class Opener {
 public:
  virtual ~Opener() = default;
  virtual Result<> open_url(const std::string& url) = 0;
  virtual Result<> reveal_item(const std::filesystem::path& path) = 0;
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // Shows a save panel; `done` gets the chosen path, or nothing on Cancel. Called on the main
  // thread; `done` runs on the main thread. A panel still open when the loop ends is dropped,
  // `done` with it, uncalled.
  virtual void save_file(const SaveDialogOptions& options,
                         std::function<void(std::optional<std::filesystem::path>)> done) = 0;
};

class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual Result<> show(const Notification& n) = 0;
};

class Platform {
 public:
  virtual ~Platform() = default;

  // Runs the event loop on the calling thread (the main thread) until `quit`. `ready` is
  // called once, on the loop, when it has started. Returns the exit code given to `quit`.
  // Before returning it drops what will never run: queued work and open panels. Their
  // answers may belong to runtime tasks, and the runtime ends after the loop.
  virtual int run(App& app, std::function<void()> ready) = 0;
  virtual void quit(int code) = 0;
  // Queues `fn` to run on the loop. Callable from any thread. Once the loop has ended nothing
  // more runs there: `fn` is dropped unrun and the answer is false.
  virtual bool post_main(std::function<void()> fn) = 0;
  virtual bool on_main_thread() const = 0;

  virtual Result<std::unique_ptr<NativeWindow>> create_window(const WindowSpec& spec,
                                                              WindowCallbacks& callbacks) = 0;
  // Delivers a page event to every web view (target empty) or to one window's.
  virtual void emit_event(const std::optional<std::string>& target, const std::string& name,
                          const OrderedJson& payload) = 0;
  // Delivers `events` to every web view in order, handed over as one: a burst costs the page
  // one wake-up, not one an event. Callable from any thread; the views are not kept.
  virtual void emit_events(std::span<const RawEvent> events) = 0;
  virtual Result<> set_menu(const Menu& menu) = 0;

  virtual Opener& opener() = 0;
  virtual Dialogs& dialogs() = 0;
  virtual Notifier& notifier() = 0;
  virtual Keyring& keyring() = 0;
  virtual Authenticator& authenticator() = 0;

  // The URLs the desktop handed over at launch (deep links).
  virtual std::vector<std::string> launch_urls() const = 0;
  // A sink for structured warnings, when this backend shows them.
  virtual LogSink log_sink() { return {}; }
  // Called just before the process ends or restarts (the headless desktop reports it).
  virtual void about_to_exit(int /*code*/, bool /*restart*/) {}
};

}  // namespace morva::framework
