#include "framework/app.h"

#include <linux/close_range.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "base/utf8.h"
#include "base/xdg_dirs.h"
#include "framework/assets.h"
#include "framework/window_record.h"
#include "net/http_client.h"

extern char** environ;

namespace morva::framework {

namespace {
std::vector<std::string>& command_line() {
  static std::vector<std::string> args;
  return args;
}
std::optional<std::string>& activation_token() {
  static std::optional<std::string> token;
  return token;
}
std::filesystem::path& executable() {
  static std::filesystem::path path;
  return path;
}
}  // namespace

void remember_command_line(int argc, char** argv) {
  command_line().assign(argv, argv + argc);
  for (const char* name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"}) {
    if (const char* token = std::getenv(name); token && (activation_token() = usable_activation_token(token))) break;
  }
  // Read once at the start: once an update has been renamed over the file, the link names
  // the replaced file "(deleted)", while the path itself holds the new client.
  std::error_code ec;
  executable() = std::filesystem::read_symlink("/proc/self/exe", ec);
  constexpr std::string_view deleted = " (deleted)";
  if (auto text = executable().string(); text.ends_with(deleted))
    executable() = text.substr(0, text.size() - deleted.size());
}

const std::vector<std::string>& remembered_command_line() { return command_line(); }
const std::optional<std::string>& remembered_activation_token() { return activation_token(); }

bool is_usable_activation_token(std::string_view token) {
  if (token.empty() || token.size() > kMaxActivationToken) return false;
  for (std::size_t i = 0; i < token.size();) {
    const std::size_t start = i;
    const char32_t c = utf8::next(token, i);
    if (utf8::is_control(c) || (c == utf8::kReplacement && token.substr(start, i - start) != "\xEF\xBF\xBD"))
      return false;
  }
  return true;
}

std::optional<std::string> usable_activation_token(std::string_view token) {
  if (!is_usable_activation_token(token)) return std::nullopt;
  return std::string(token);
}

void drop_refused_activation_tokens(char** envp) {
  char** kept = envp;
  for (char** entry = envp; *entry; ++entry) {
    const std::string_view text(*entry);
    bool refused = false;
    for (std::string_view name : {"XDG_ACTIVATION_TOKEN=", "DESKTOP_STARTUP_ID="})
      refused = refused || (text.starts_with(name) && !is_usable_activation_token(text.substr(name.size())));
    if (!refused) *kept++ = *entry;
  }
  *kept = nullptr;
}

namespace {
// GTK's library reads DESKTOP_STARTUP_ID as it is loaded, before main, and later sets it on the
// display as it is. The loader runs an executable's pre-initialisers before any library's, so
// the filter runs here, on the environment array itself: nothing else is set up yet.
void drop_refused_tokens_at_load(int, char**, char** envp) {
  if (envp) drop_refused_activation_tokens(envp);
}
[[gnu::used, gnu::section(".preinit_array")]] void (*drop_at_load)(int, char**, char**) =
    drop_refused_tokens_at_load;
}  // namespace

const std::filesystem::path& executable_path() { return executable(); }
void set_executable_path(std::filesystem::path path) { executable() = std::move(path); }

App::App(Parts parts)
    : ctx_(std::move(parts.context)),
      platform_(*parts.platform),
      clock_(parts.clock ? std::move(parts.clock) : std::make_shared<task::SystemClock>()),
      // The platform's lives as long as the platform, which outlives the App.
      authenticator_(parts.authenticator ? std::move(parts.authenticator)
                                         : std::shared_ptr<Authenticator>(std::shared_ptr<void>(),
                                                                          &platform_.authenticator())),
      runtime_(std::make_unique<task::Runtime>()),
      plugins_(std::move(parts.plugins)),
      setup_(std::move(parts.setup)),
      commands_(std::move(parts.commands)),
      schemes_(std::move(parts.schemes)),
      menu_(default_menu(ctx_.package_info)),
      log_sink_(platform_.log_sink()) {
  for (const auto& p : plugins_)
    plugin_scripts_.insert(plugin_scripts_.end(), p.page_scripts.begin(), p.page_scripts.end());
}

App::~App() {
  runtime_->shutdown();
  if (auto si = state<SingleInstancePlugin>()) (*si)->shutdown();
  clock_->shutdown();  // while the io_contexts its sleepers belong to still exist
}

Result<std::filesystem::path> App::data_dir() const {
  auto config = xdg::config_home();
  if (!config) return fail("unable to resolve the application data directory: neither XDG_CONFIG_HOME nor HOME is set");
  return *config / ctx_.config.identifier;
}

std::optional<Window> App::window(std::string_view label) const {
  std::lock_guard lock(windows_mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return Window(it->second);
}

std::vector<Window> App::windows() const {
  std::lock_guard lock(windows_mu_);
  std::vector<Window> out;
  for (const auto& [_, rec] : windows_) out.emplace_back(rec);
  return out;
}

void App::add_window(std::shared_ptr<WindowRecord> record) {
  std::lock_guard lock(windows_mu_);
  windows_[record->label] = std::move(record);
}

void App::remove_window(const std::string& label) {
  std::lock_guard lock(windows_mu_);
  windows_.erase(label);
}

void App::emit(const std::string& name, const OrderedJson& payload) { platform_.emit_event(std::nullopt, name, payload); }

void App::emit_events(std::span<const RawEvent> events) { platform_.emit_events(events); }

void App::emit_to(const std::string& label, const std::string& name, const OrderedJson& payload) {
  platform_.emit_event(label, name, payload);
}

bool App::run_on_main(std::function<void()> fn) { return platform_.post_main(std::move(fn)); }

Result<> App::set_menu(Menu menu) {
  auto done = platform_.set_menu(menu);
  if (!done) return done;
  std::lock_guard lock(menu_mu_);
  menu_ = std::move(menu);
  return {};
}

void App::on_menu_event(MenuEventHandler handler) {
  std::lock_guard lock(menu_mu_);
  on_menu_ = std::move(handler);
}

void App::warn(WarningEvent event) {
  LogSink sink;
  {
    std::lock_guard lock(log_mu_);
    sink = log_sink_;
  }
  if (sink) sink(event);
}

void App::set_log_sink(LogSink sink) {
  std::lock_guard lock(log_mu_);
  log_sink_ = std::move(sink);
}

void App::exit(int code) {
  run_on_main([self = shared_from_this(), code] {
    if (self->exiting_.exchange(true)) return;
    self->dispatch_run_event({RunEvent::Kind::ExitRequested, false, code});
    if (auto ws = self->state<WindowStatePlugin>()) (void)(*ws)->save_all();
    self->dispatch_run_event({RunEvent::Kind::Exit, false, code});
    self->authenticator().shutdown();
    self->platform_.about_to_exit(code, false);
    self->platform_.quit(code);
  });
}

void App::restart() {
  if (auto ws = state<WindowStatePlugin>()) (void)(*ws)->save_all();
  // The new image starts without the old threads anyway; a key waiting for a touch is told.
  if (on_main_thread()) authenticator().shutdown();
  platform_.about_to_exit(0, true);
  const auto& args = remembered_command_line();
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // Nothing open may pass to the new image: a listening socket that did would take the new
  // process's own single-instance hand-over, and it would end at once.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  // The path, not the running image: an installed update has replaced the file there.
  const auto& path = executable_path();
  if (!args.empty()) ::execve(path.empty() ? "/proc/self/exe" : path.c_str(), argv.data(), environ);
  base::diag("[restart]", std::string("unable to start again: ") + std::strerror(errno));
  std::_Exit(1);
}

// --- backend entry points --------------------------------------------------------------------

void App::handle_invoke(PageCall call, Responder responder) {
  // The access check comes first: a refused call is never decoded and changes nothing.
  if (ctx_.authority && !ctx_.authority->access.allows(call.cmd, call.window, call.webview, call.origin)) {
    responder.reject("Command " + call.cmd + " not allowed by ACL");
    return;
  }
  InvokeRequest request;
  auto payload = decode_call(call.headers, std::move(call.body), &request.repeated_keys);
  if (!payload) {
    responder.reject(payload.error());
    return;
  }
  const Command* command = find_command(commands_, call.cmd);
  if (!command) {
    responder.reject("Command " + call.cmd + " not found");
    return;
  }
  request.cmd = std::move(call.cmd);
  request.payload = std::move(*payload);
  request.headers = std::move(call.headers);
  request.window = std::move(call.window);
  request.webview = std::move(call.webview);
  request.origin = std::move(call.origin);
  if (const auto* sync = std::get_if<Command::Sync>(&command->run)) {
    (*sync)(*this, request, responder);
  } else {
    runtime().spawn(std::get<Command::Async>(command->run)(*this, std::move(request), std::move(responder)));
  }
}

void App::handle_scheme(const std::string& scheme, SchemeRequest request, SchemeResponder respond) {
  auto it = schemes_.find(scheme);
  if (it != schemes_.end()) {
    it->second(*this, std::move(request), std::move(respond));
    return;
  }
  if (scheme == "app") {  // the framework's own asset server
    respond(serve_embedded(assets(), ctx_.config.security.csp, request));
    return;
  }
  respond(SchemeResponse{404, {}, {}});
}

void App::handle_menu(const std::string& id) {
  MenuEventHandler handler;
  Predefined action = Predefined::None;
  {
    std::lock_guard lock(menu_mu_);
    handler = on_menu_;
    if (const auto* item = find_menu_item(menu_, id)) action = item->predefined;
  }
  switch (action) {
    case Predefined::None:
      if (handler) handler(*this, id);
      return;
    case Predefined::Quit:
      exit(0);
      return;
    case Predefined::CloseWindow:
      for (const auto& w : windows())
        if (auto f = w.is_focused(); f && *f) (void)w.close();
      return;
    default:  // editing and window-manager actions are the desktop's own
      return;
  }
}

void App::handle_open_urls(const Json& payload) {
  if (auto dl = state<DeepLinkPlugin>()) (*dl)->dispatch(*this, payload);
}

void App::handle_second_instance(std::vector<std::string> args, std::string cwd,
                                 std::optional<std::string> activation_token) {
  // A second launch's URLs of the registered schemes are deep links, as at launch.
  if (auto dl = state<DeepLinkPlugin>(); dl && args.size() > 1) {
    auto urls = (*dl)->registered_urls({args.begin() + 1, args.end()});
    if (!urls.empty()) (*dl)->dispatch(*this, Json(urls));
  }
  if (auto si = state<SingleInstancePlugin>(); si && (*si)->callback)
    (*si)->callback(*this, std::move(args), std::move(cwd), std::move(activation_token));
}

void App::handle_activation(std::optional<std::string> activation_token) {
  dispatch_run_event({RunEvent::Kind::Activated, false, 0, std::move(activation_token)});
}

void App::handle_reopen() {
  bool visible = false;
  for (const auto& w : windows())
    if (auto v = w.is_visible(); v && *v) visible = true;
  dispatch_run_event({RunEvent::Kind::Reopen, visible, 0});
}

void App::dispatch_run_event(const RunEvent& event) {
  if (on_run_event_) on_run_event_(*this, event);
}

int App::run(RunEventHandler on_event) {
  on_run_event_ = std::move(on_event);
  int code = platform_.run(*this, [this] {
    auto fail_setup = [](const Error& e) {
      base::diag("Failed to setup app:", "error encountered during setup hook: " + e.text);
      std::fflush(nullptr);
      std::_Exit(101);
    };
    for (const auto& entry : ctx_.config.windows) {
      if (!entry.create) continue;
      if (auto built = WindowBuilder::from_config(*this, entry).build(); !built) fail_setup(built.error());
    }
    if (setup_)
      if (auto done = setup_(*this); !done) fail_setup(done.error());
    dispatch_run_event({RunEvent::Kind::Ready, false, 0});
  });
  // Leaving: no more hand-overs, and no keyring call may hold a pool thread for its full
  // time-out; the runtime's stop ends its transfers.
  if (auto si = state<SingleInstancePlugin>()) (*si)->stop_listening();
  platform_.keyring().cancel();
  runtime_->shutdown();
  return code;
}

}  // namespace morva::framework
