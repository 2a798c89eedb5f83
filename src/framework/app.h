#pragma once
// The application handle: how any code reaches the shared state, the windows, the event
// emitter, the runtime and the application data directory. Copies of the shared pointer are
// the handle tasks carry; the object lives until the process ends.

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "task/clock.h"
#include "framework/command.h"
#include "framework/context.h"
#include "base/error.h"
#include "framework/ipc.h"
#include "framework/log_sink.h"
#include "framework/main_call.h"
#include "framework/menu_model.h"
#include "framework/platform.h"
#include "framework/plugins.h"
#include "task/runtime.h"
#include "framework/scheme.h"
#include "framework/state.h"
#include "framework/window.h"

namespace morva::framework {

namespace asio = boost::asio;

struct RunEvent {
  // Activated: the desktop brought the program forward for the user (a click on one of its
  // notifications).
  enum class Kind { Ready, Reopen, Activated, ExitRequested, Exit };
  Kind kind;
  bool has_visible_windows = false;  // Reopen
  int code = 0;                      // ExitRequested, Exit
  std::optional<std::string> activation_token = std::nullopt;  // Activated, when the desktop gave one
};

using SetupHook = std::function<Result<>(App&)>;
using RunEventHandler = std::function<void(App&, const RunEvent&)>;
using MenuEventHandler = std::function<void(App&, const std::string& id)>;

class App : public std::enable_shared_from_this<App> {
 public:
  struct Parts;  // what the builder hands over
  explicit App(Parts parts);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // --- what the application is made of
  const AppConfig& config() const { return ctx_.config; }
  const PackageInfo& package_info() const { return ctx_.package_info; }
  const AssetProvider& assets() const { return *ctx_.assets; }
  const Icon& default_window_icon() const { return ctx_.default_window_icon; }
  const std::vector<Icon>& window_icons() const { return ctx_.window_icons; }
  task::Runtime& runtime() { return *runtime_; }
  task::Clock& clock() { return *clock_; }
  Platform& platform() { return platform_; }
  // The platform's passkey authenticator, unless the builder was given another.
  Authenticator& authenticator() { return *authenticator_; }
  // $XDG_CONFIG_HOME (else $HOME/.config) joined with the identifier.
  Result<std::filesystem::path> data_dir() const;

  // --- shared state
  template <class T>
  bool manage(std::shared_ptr<T> value) { return states_.manage(std::move(value)); }
  template <class T>
  Result<std::shared_ptr<T>> state() const { return states_.get<T>(); }

  // --- windows
  std::optional<Window> window(std::string_view label) const;
  std::vector<Window> windows() const;

  // --- page events (payloads keep the key order they were built in)
  void emit(const std::string& name, const OrderedJson& payload);
  void emit_to(const std::string& label, const std::string& name, const OrderedJson& payload);
  // Events with JSON payloads already written, to every window, as one hand-over.
  void emit_events(std::span<const RawEvent> events);

  // --- threads
  // Queues `fn` on the main thread. False once the loop has ended: `fn` is dropped unrun.
  bool run_on_main(std::function<void()> fn);
  bool on_main_thread() const { return platform_.on_main_thread(); }
  // For runtime tasks (window, dialog and opener calls): runs `fn` on the main thread and
  // resumes the task on its own executor with the result, as Result<T> for `fn` returning T or
  // Result<T>; what `fn` throws is thrown in the task. No runtime thread waits meanwhile. Once
  // the loop has ended, or when it ends before `fn` ran, the result is the kQuitText failure.
  template <class F>
  asio::awaitable<main_call::ResultOf<F>> on_main(F fn);
  // As on_main, for main-thread work that answers later (a panel): `start` runs there with the
  // reply to call once; a reply dropped unanswered answers the kQuitText failure.
  template <class T, class F>
  asio::awaitable<Result<T>> on_main_reply(F start);
  // The waiting form, for threads outside the runtime: runs `fn` at once on the main thread,
  // else carries it over and waits, with on_main's results.
  template <class F>
  main_call::ResultOf<F> wait_on_main(F fn);

  // --- menu
  Result<> set_menu(Menu menu);
  const Menu& menu() const { return menu_; }
  void on_menu_event(MenuEventHandler handler);

  // --- leaving
  // Ends the event loop with `code`; window states are recorded first.
  void exit(int code);
  // Ends the process and starts it again with the same arguments and environment.
  [[noreturn]] void restart();

  // --- diagnostics
  void warn(WarningEvent event);
  void set_log_sink(LogSink sink);

  // --- entry points for the backend
  // The one way in for a page call: the access check first, so a refused call is never
  // decoded; then the body is decoded, and the command runs.
  void handle_invoke(PageCall call, Responder responder);
  void handle_scheme(const std::string& scheme, SchemeRequest request, SchemeResponder respond);
  void handle_menu(const std::string& id);
  void handle_open_urls(const Json& payload);
  void handle_second_instance(std::vector<std::string> args, std::string cwd,
                              std::optional<std::string> activation_token = std::nullopt);
  void handle_reopen();
  void handle_activation(std::optional<std::string> activation_token);

  // Runs the event loop until exit: creates the windows marked for creation, runs the setup
  // hook, then passes run events to `on_event`. Returns the exit code.
  int run(RunEventHandler on_event);

  // Page scripts of the plugins, added to every window.
  const std::vector<std::string>& plugin_scripts() const { return plugin_scripts_; }
  // For plugin initialisers that choose their page script at build time, before any window.
  void add_plugin_script(std::string script) { plugin_scripts_.push_back(std::move(script)); }

  // Window records (used by WindowBuilder and Window).
  void add_window(std::shared_ptr<WindowRecord> record);
  void remove_window(const std::string& label);

  struct Parts {
    StartupContext context;
    Platform* platform = nullptr;
    std::shared_ptr<task::Clock> clock;
    std::shared_ptr<Authenticator> authenticator;  // none: the platform's
    std::vector<Plugin> plugins;
    SetupHook setup;
    std::vector<Command> commands;  // in command_order
    std::map<std::string, SchemeHandler> schemes;
  };

 private:
  void dispatch_run_event(const RunEvent& event);
  template <class T, class F>
  void post_reply(F start, MainReply<T> reply);

  StartupContext ctx_;
  Platform& platform_;
  std::shared_ptr<task::Clock> clock_;
  std::shared_ptr<Authenticator> authenticator_;
  std::unique_ptr<task::Runtime> runtime_;
  StateRegistry states_;
  std::vector<Plugin> plugins_;
  std::vector<std::string> plugin_scripts_;
  SetupHook setup_;
  std::vector<Command> commands_;
  std::map<std::string, SchemeHandler> schemes_;
  RunEventHandler on_run_event_;

  mutable std::mutex windows_mu_;
  std::map<std::string, std::shared_ptr<WindowRecord>, std::less<>> windows_;

  Menu menu_;
  std::mutex menu_mu_;
  MenuEventHandler on_menu_;

  std::mutex log_mu_;
  LogSink log_sink_;

  std::atomic<bool> exiting_{false};
  friend class Builder;
};

template <class T, class F>
void App::post_reply(F start, MainReply<T> reply) {
  // Shared: the queue takes copyable work, and `start` may own what it cannot copy.
  run_on_main([start = std::make_shared<F>(std::move(start)), reply] {
    try {
      (*start)(reply);
    } catch (...) {
      reply.fail(std::current_exception());
    }
  });
}

template <class T, class F>
asio::awaitable<Result<T>> App::on_main_reply(F start) {
  // A plain function, not a coroutine: the initiation runs once the task has suspended.
  return asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, Result<T>)>(
      [this, start = std::move(start)](auto handler) mutable {
        post_reply(std::move(start), MainReply<T>(main_call::resume<T>(std::move(handler))));
      },
      asio::use_awaitable);
}

template <class F>
asio::awaitable<main_call::ResultOf<F>> App::on_main(F fn) {
  using T = typename main_call::ResultOf<F>::value_type;
  return on_main_reply<T>([fn = std::move(fn)](const MainReply<T>& reply) mutable { reply(main_call::call(fn)); });
}

template <class F>
main_call::ResultOf<F> App::wait_on_main(F fn) {
  using Out = main_call::ResultOf<F>;
  if (on_main_thread()) return main_call::call(fn);
  std::promise<Out> promise;
  auto answer = promise.get_future();
  post_reply([fn = std::move(fn)](const MainReply<typename Out::value_type>& reply) mutable {
    reply(main_call::call(fn));
  }, MainReply<typename Out::value_type>([promise = std::move(promise)](std::exception_ptr error, Out value) mutable {
    if (error)
      promise.set_exception(error);
    else
      promise.set_value(std::move(value));
  }));
  return answer.get();
}

// Remembers the command line for a restart. The mains call it first.
void remember_command_line(int argc, char** argv);
const std::vector<std::string>& remembered_command_line();
// The launch's activation token (XDG_ACTIVATION_TOKEN, else DESKTOP_STARTUP_ID) as it was when
// the command line was remembered: the toolkit takes it out of the environment as it starts.
// Only a usable one (see below).
const std::optional<std::string>& remembered_activation_token();
// An activation token as it came from outside (a launch's environment, a second launch, the
// notification service), fit to hand to the window system: non-empty, at most 1 KiB, well-formed
// UTF-8 without control characters. Anything else is ignored: the window is presented without a
// token rather than with a huge or strange window property.
inline constexpr std::size_t kMaxActivationToken = 1024;
bool is_usable_activation_token(std::string_view token);
std::optional<std::string> usable_activation_token(std::string_view token);
// Takes the refused activation tokens (see above) out of an environment array, in place. Every
// program runs it on its own environment as it is loaded, before the toolkit's library reads
// the variables: no refused token reaches the display.
void drop_refused_activation_tokens(char** envp);
// The installed executable a restart runs and an update replaces: the running program's path
// as it was at the start, unless a test names a stand-in.
const std::filesystem::path& executable_path();
void set_executable_path(std::filesystem::path path);

}  // namespace morva::framework
