#include "platform/gtk/platform.h"

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include <glib-unix.h>
#include <gtk/gtk.h>

#include "base/log.h"
#include "platform/gtk/main_loop.h"
#include "platform/gtk/native_window.h"
#include "platform/gtk/page_bridge.h"
#include "platform/gtk/scheme_bridge.h"

namespace morva::gtk {

namespace {

using framework::DownloadEvent;

constexpr const char* kDownloadKey = "morva-download";

// What a download needs to remember between its signals. The window is found again by label,
// as it may be gone by the time the download ends.
struct DownloadState {
  std::string label;
  std::string url;
  bool refused = false;
  bool failed = false;
};

DownloadState* download_state(WebKitDownload* download) {
  return static_cast<DownloadState*>(g_object_get_data(G_OBJECT(download), kDownloadKey));
}

void refuse(WebKitDownload* download, DownloadState& state) {
  state.refused = true;
  webkit_download_cancel(download);
}

// The destination is a file URI on this API version; a plain path is taken as it is.
std::optional<std::filesystem::path> destination_path(WebKitDownload* download) {
  const char* destination = webkit_download_get_destination(download);
  if (!destination || !*destination) return std::nullopt;
  if (!g_str_has_prefix(destination, "file:")) return std::filesystem::path(destination);
  GCharPtr path(g_filename_from_uri(destination, nullptr, nullptr));
  if (!path) return std::nullopt;
  return std::filesystem::path(path.get());
}

// Every size, so the desktop shows the one that fits instead of scaling the smallest.
void set_default_icons(const framework::Icon& default_icon, const std::vector<framework::Icon>& icons) {
  GList* list = nullptr;
  auto add = [&](const framework::Icon& icon) {
    const std::size_t expected = std::size_t(icon.width) * icon.height * 4;
    if (icon.width == 0 || icon.height == 0 || icon.rgba.size() != expected) return;
    GBytes* bytes = g_bytes_new_static(icon.rgba.data(), icon.rgba.size());  // compiled in
    list = g_list_append(list, gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, int(icon.width),
                                                         int(icon.height), int(icon.width) * 4));
    g_bytes_unref(bytes);
  };
  if (icons.empty()) add(default_icon);
  for (const auto& icon : icons) add(icon);
  if (list) gtk_window_set_default_icon_list(list);
  g_list_free_full(list, g_object_unref);
}

// Arguments that are absolute URIs; GTK has already taken out its own options.
std::vector<std::string> urls_in(int argc, char** argv) {
  std::vector<std::string> urls;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (!arg || arg[0] == '-') continue;
    if (g_uri_is_valid(arg, G_URI_FLAGS_NONE, nullptr)) urls.emplace_back(arg);
  }
  return urls;
}

// The name the desktop knows the application by: its desktop file, window class and folders.
std::string app_id(const framework::App& app) {
  const std::string& identifier = app.config().identifier;
  return identifier.empty() ? "morva" : identifier;
}

// After a restart this process still has the children of the image it replaced: their web
// processes end once their connections close, and the child watch reaps them then. Once the
// image is replaced only the main thread is left, and every child is listed as its own.
void reap_earlier_children() {
  const std::string pid = std::to_string(getpid());
  gchar* list = nullptr;
  if (!g_file_get_contents(("/proc/" + pid + "/task/" + pid + "/children").c_str(), &list, nullptr, nullptr)) return;
  gchar** children = g_strsplit(g_strstrip(list), " ", -1);
  for (gchar** child = children; *child && **child; ++child) {
    g_child_watch_add(static_cast<GPid>(std::atoi(*child)), [](GPid gone, gint, gpointer) { g_spawn_close_pid(gone); },
                      nullptr);
  }
  g_strfreev(children);
  g_free(list);
}

// One stderr line per warning: the module's last name as the prefix, then the message, then
// each field as name=JSON value, e.g.
// [deep_link] ignored a deep link that is not an app route link="morva://docs/abc"
void write_warning(const framework::WarningEvent& event) {
  const auto last = event.target.rfind("::");
  const std::string module = last == std::string::npos ? event.target : event.target.substr(last + 2);
  std::string line = event.message;
  for (const auto& [name, value] : event.fields.items()) line += " " + name + "=" + dump_json(value);
  base::diag("[" + module + "]", line);
}

}  // namespace

framework::LogSink GtkPlatform::log_sink() { return write_warning; }

GtkPlatform::GtkPlatform(std::vector<std::string> launch_urls) : launch_urls_(std::move(launch_urls)) {
  menu_actions_ = std::make_shared<const MenuActions>(MenuActions{
      .custom = [this](const std::string& id) { if (app_) app_->handle_menu(id); },
      .quit = [this] { if (app_) app_->exit(0); },
  });
}

GtkPlatform::~GtkPlatform() {
  if (loop_) g_main_loop_unref(loop_);
}

int GtkPlatform::run(framework::App& app, std::function<void()> ready) {
  app_ = &app;
  const auto& config = app.config();
  const std::string product = !config.product_name.empty() ? config.product_name : app.package_info().name;
  notifier_.set_app_name(product);
  // What GTK shows where it names the application (panels and dialogs without a title of their
  // own); without it, the program name.
  g_set_application_name(product.c_str());
  // Docks match windows to the desktop file "<identifier>.desktop": by the window class on X11,
  // by the application id (the program name) on Wayland. Both are read when a window is made.
  const std::string id = app_id(app);
  g_set_prgname(id.c_str());
  gdk_set_program_class(id.c_str());
  launcher_.set_desktop_id(id);
  notifier_.set_desktop_id(id);
  notifier_.set_image_path(linux_desktop::installed_icon(framework::executable_path(), id));
  // A click on one of our notifications: the desktop's way of bringing the program forward.
  notifier_.on_activated([&app](std::optional<std::string> token) { app.handle_activation(std::move(token)); });
  set_default_icons(app.default_window_icon(), app.window_icons());

  // Asked to end by the session or a terminal: leave as the menu's Quit does, so window
  // states are kept.
  std::vector<guint> signal_sources;
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    signal_sources.push_back(g_unix_signal_add(signal, +[](gpointer self) -> gboolean {
      static_cast<GtkPlatform*>(self)->app_->exit(0);
      return G_SOURCE_CONTINUE;
    }, this));
  }

  loop_ = g_main_loop_new(nullptr, FALSE);
  post_to_main([ready = std::move(ready)] {
    if (ready) ready();
  });
  g_main_loop_run(loop_);
  g_main_loop_unref(std::exchange(loop_, nullptr));
  end_main_loop();
  dialogs_.close_all();
  for (const guint source : signal_sources) g_source_remove(source);
  return exit_code_;
}

void GtkPlatform::quit(int code) {
  exit_code_ = code;
  // Through the queue, so a quit asked for before the loop runs is not lost.
  post_to_main([this] {
    if (loop_) g_main_loop_quit(loop_);
  });
}

bool GtkPlatform::post_main(std::function<void()> fn) { return post_to_main(std::move(fn)); }

bool GtkPlatform::on_main_thread() const { return gtk::on_main_thread(); }

WebKitWebContext* GtkPlatform::web_context() {
  if (context_) return context_.get();
  const std::string name = app_id(*app_);
  GCharPtr data(g_build_filename(g_get_user_data_dir(), name.c_str(), nullptr));
  GCharPtr cache(g_build_filename(g_get_user_cache_dir(), name.c_str(), nullptr));
  auto manager = adopt(webkit_website_data_manager_new("base-data-directory", data.get(),
                                                       "base-cache-directory", cache.get(), nullptr));
  context_ = adopt(webkit_web_context_new_with_website_data_manager(manager.get()));
  // Before the first web process starts, or it has no effect.
  webkit_web_context_set_sandbox_enabled(context_.get(), TRUE);
  register_schemes(context_.get(), *app_);
  g_signal_connect(context_.get(), "download-started", G_CALLBACK(on_download_started), this);
  return context_.get();
}

GtkNativeWindow* GtkPlatform::window_by_label(std::string_view label) const {
  const auto it = std::ranges::find_if(windows_, [&](const GtkNativeWindow* w) { return w->label() == label; });
  return it == windows_.end() ? nullptr : *it;
}

GtkWindow* GtkPlatform::parent_window(const std::string& label) const {
  GtkNativeWindow* window = window_by_label(label);
  return window ? window->gtk_window() : nullptr;
}

Result<std::unique_ptr<framework::NativeWindow>> GtkPlatform::create_window(
    const framework::WindowSpec& spec, framework::WindowCallbacks& callbacks) {
  if (!gtk::on_main_thread()) return fail("windows are made on the main thread");
  if (!app_) return fail("windows are made once the application runs");
  if (window_by_label(spec.config.label)) return fail("a window labelled " + spec.config.label + " already exists");

  auto window = std::make_unique<GtkNativeWindow>(
      web_context(), spec, callbacks, launcher_, [this](GtkNativeWindow& gone) { std::erase(windows_, &gone); });
  windows_.push_back(window.get());
  if (menu_) window->set_menu(*menu_, menu_actions_);
  window->start(spec.url, spec.config.visible);
  return window;
}

void GtkPlatform::emit_event(const std::optional<std::string>& target, const std::string& name,
                             const OrderedJson& payload) {
  queue_script(target, event_script(name, payload), false);
}

void GtkPlatform::emit_events(std::span<const framework::RawEvent> events) {
  if (!events.empty()) queue_script(std::nullopt, event_items(events), true);
}

// Scripts wait here for the main loop, which takes all of them in one task and hands each web
// view one script, in order: a burst of events costs one wake-up and one evaluation, and
// batches that follow each other become one array for the page.
void GtkPlatform::queue_script(const std::optional<std::string>& target, std::string text, bool items) {
  bool first = false;
  {
    std::lock_guard lock(scripts_mu_);
    first = scripts_.empty();
    scripts_.push_back({target, std::move(text), items});
  }
  if (first) run_on_main([this] { run_scripts(); });
}

void GtkPlatform::run_scripts() {
  std::vector<PendingScript> scripts;
  {
    std::lock_guard lock(scripts_mu_);
    scripts.swap(scripts_);
  }
  // A script is cut after about this much text: a page far behind a fast link would otherwise
  // get one script the size of everything queued.
  constexpr std::size_t kScriptBytes = 1u << 20;
  std::string joined;
  for (GtkNativeWindow* window : windows_) {
    joined.clear();
    bool in_batch = false;
    for (const auto& s : scripts) {
      if (s.target && window->label() != *s.target) continue;
      if (s.items) {
        joined += in_batch ? std::string_view(",") : kBatchScriptStart;
        in_batch = true;
      } else if (in_batch) {
        joined += kBatchScriptEnd;
        in_batch = false;
      }
      joined += s.text;
      if (joined.size() >= kScriptBytes) {
        if (in_batch) joined += kBatchScriptEnd;
        in_batch = false;
        window->run_script(joined);
        joined.clear();
      }
    }
    if (in_batch) joined += kBatchScriptEnd;
    if (!joined.empty()) window->run_script(joined);
  }
}

Result<> GtkPlatform::set_menu(const framework::Menu& menu) {
  run_on_main([this, menu] {
    menu_ = menu;
    for (GtkNativeWindow* window : windows_) window->set_menu(*menu_, menu_actions_);
  });
  return {};
}

// --- downloads ----------------------------------------------------------------------------

void GtkPlatform::on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer self) {
  const GtkNativeWindow* window = GtkNativeWindow::owner_of(webkit_download_get_web_view(download));
  if (!window) {
    // Nobody to ask where it should go.
    webkit_download_cancel(download);
    return;
  }
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  g_object_set_data_full(G_OBJECT(download), kDownloadKey,
                         new DownloadState{.label = window->label(), .url = uri ? uri : ""},
                         [](gpointer p) { delete static_cast<DownloadState*>(p); });
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_download_destination), self);
  g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), self);
  g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), self);
}

gboolean GtkPlatform::on_download_destination(WebKitDownload* download, gchar* suggested, gpointer self) {
  DownloadState* state = download_state(download);
  GtkNativeWindow* window = state ? static_cast<GtkPlatform*>(self)->window_by_label(state->label) : nullptr;
  if (!window) {
    if (state) refuse(download, *state);
    return TRUE;
  }
  DownloadEvent event{.kind = DownloadEvent::Kind::Requested, .url = state->url};
  if (suggested && *suggested) event.suggested_name = suggested;
  if (!window->callbacks().on_download(event) || event.destination.empty()) {
    refuse(download, *state);
    return TRUE;
  }
  GCharPtr target(g_filename_to_uri(std::filesystem::absolute(event.destination).c_str(), nullptr, nullptr));
  if (!target) {
    refuse(download, *state);
    return TRUE;
  }
  webkit_download_set_allow_overwrite(download, FALSE);
  webkit_download_set_destination(download, target.get());
  return TRUE;
}

void GtkPlatform::on_download_failed(WebKitDownload* download, GError*, gpointer) {
  if (DownloadState* state = download_state(download)) state->failed = true;
}

// "finished" follows "failed" too, so the outcome is reported once, here.
void GtkPlatform::on_download_finished(WebKitDownload* download, gpointer self) {
  DownloadState* state = download_state(download);
  if (!state || state->refused) return;
  GtkNativeWindow* window = static_cast<GtkPlatform*>(self)->window_by_label(state->label);
  if (!window) return;
  DownloadEvent event{.kind = DownloadEvent::Kind::Finished, .url = state->url};
  event.path = destination_path(download);
  event.success = !state->failed;
  window->callbacks().on_download(event);
}

// --- factory ------------------------------------------------------------------------------

std::unique_ptr<framework::Platform> make_platform(int& argc, char**& argv) {
  claim_main_thread();
  reap_earlier_children();
  if (!gtk_init_check(&argc, &argv)) return nullptr;
  return std::make_unique<GtkPlatform>(urls_in(argc, argv));
}

}  // namespace morva::gtk
