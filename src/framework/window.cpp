/*
 * Manages windows through a record shared by the registry and the Window handles.
 * WindowBuilder::build creates the record and its native window on the main thread, then registers
 * it. Window methods that touch the native window run there too and wait for the result. Events
 * enter through WindowRecord::on_event, which passes them to the handlers, closes the window on
 * request and, once it is destroyed, unregisters the record and gives up the native window. A
 * handle may outlive that; its native calls then return an error.
 */
#include "framework/window.h"

#include "base/log.h"
#include "framework/app.h"
#include "framework/plugins.h"
#include "framework/window_record.h"

namespace morva::framework {

namespace {

Error closed(const std::string& label) { return Error("window " + label + " is closed"); }

// Calls `op` on the native window of `rec` on the main thread.
template <class Op>
auto native_call(const std::shared_ptr<WindowRecord>& rec, Op op) {
  // The null test belongs inside the task, because the window may go away before the main thread
  // gets to it. rec is captured by value to keep the record alive until then. The explicit return
  // type lets the error and the result of op share one type.
  return rec->app.wait_on_main([rec, op]() -> decltype(op(*rec->native)) {
    if (!rec->native) return std::unexpected(closed(rec->label));
    return op(*rec->native);
  });
}

}  // namespace

// --- WindowRecord ---------------------------------------------------------------------------

bool WindowRecord::on_navigation(const std::string& url) { return navigation ? navigation(url) : true; }

// Without a hook the answer is false here and for downloads, but true for navigation.
bool WindowRecord::on_new_window(const std::string& url) { return new_window ? new_window(url) : false; }

bool WindowRecord::on_download(DownloadEvent& event) { return download ? download(event) : false; }

// Handlers run on a copy with mu released, so one may call on_window_event, which locks mu,
// without deadlock. A handler added that way first hears the next event.
void WindowRecord::notify(const WindowEvent& event) {
  std::vector<WindowEventHandler> copy;
  {
    std::lock_guard lock(mu);
    copy = handlers;
  }
  for (auto& h : copy) h(event);
}

void WindowRecord::on_event(WindowEvent::Kind kind) {
  switch (kind) {
    case WindowEvent::Kind::CloseRequested: {
      bool prevented = false;
      // Every handler runs, even after one has prevented the close, and none can take that back.
      // The callback refers to a local here, so a handler must call it before returning.
      notify(WindowEvent{kind, [&prevented] { prevented = true; }});
      // native is tested again because a handler may have destroyed the window, which empties it.
      if (prevented || !native) break;
      // Kept as it closes, not only at exit: a closed document window comes back as it was left.
      if (auto ws = app.state<WindowStatePlugin>(); ws) {
        // A failed save is only logged and does not keep the window open.
        if (auto self = app.window(label); self) {
          if (auto saved = (*ws)->save(*self); !saved)
            base::diag("[window-state]", "not saved: " + saved.error().text);
        }
      }
      // The record stays registered at this point; the Destroyed event removes it.
      native->destroy();
      break;
    }
    case WindowEvent::Kind::Destroyed: {
      auto keep = app.window(label);  // the record outlives its removal from the registry
      // The label is given up before the handlers run, so they no longer find this window under
      // it.
      app.remove_window(label);
      notify(WindowEvent{kind, {}});
      // The backend is still inside the native window's own code: free it later.
      if (native) app.run_on_main([gone = std::shared_ptr<NativeWindow>(std::move(native))] {});
      break;
    }
    default:
      notify(WindowEvent{kind, {}});
  }
}

// --- Window ---------------------------------------------------------------------------------

const std::string& Window::label() const { return rec_->label; }

Result<> Window::show() const { return native_call(rec_, [](NativeWindow& w) { return w.show(); }); }
Result<> Window::hide() const { return native_call(rec_, [](NativeWindow& w) { return w.hide(); }); }
Result<> Window::unminimize() const { return native_call(rec_, [](NativeWindow& w) { return w.unminimize(); }); }
Result<> Window::set_focus() const { return native_call(rec_, [](NativeWindow& w) { return w.set_focus(); }); }
Result<> Window::present(std::string token) const {
  return native_call(rec_, [token = std::move(token)](NativeWindow& w) { return w.present(token); });
}
Result<bool> Window::is_focused() const { return native_call(rec_, [](NativeWindow& w) { return w.is_focused(); }); }
Result<bool> Window::is_visible() const { return native_call(rec_, [](NativeWindow& w) { return w.is_visible(); }); }
Result<> Window::reload() const { return native_call(rec_, [](NativeWindow& w) { return w.reload(); }); }
Result<std::string> Window::url() const { return native_call(rec_, [](NativeWindow& w) { return w.url(); }); }
Result<Geometry> Window::geometry() const { return native_call(rec_, [](NativeWindow& w) { return w.geometry(); }); }

Result<> Window::set_badge_label(std::optional<std::string> label) const {
  return native_call(rec_, [label](NativeWindow& w) { return w.set_badge_label(label); });
}

Result<> Window::request_user_attention(std::optional<AttentionKind> kind) const {
  return native_call(rec_, [kind](NativeWindow& w) { return w.request_user_attention(kind); });
}

Result<> Window::set_geometry(Geometry g) const {
  return native_call(rec_, [g](NativeWindow& w) { return w.set_geometry(g); });
}

Result<> Window::start_dragging() const {
  return native_call(rec_, [](NativeWindow& w) { return w.start_dragging(); });
}
Result<> Window::toggle_maximize() const {
  return native_call(rec_, [](NativeWindow& w) { return w.toggle_maximize(); });
}

// Goes the same way as a close request from the backend, so handlers can refuse it. The result is
// success even then; it fails only when the window is already gone.
Result<> Window::close() const {
  auto rec = rec_;
  return rec->app.wait_on_main([rec]() -> Result<> {
    if (!rec->native) return std::unexpected(closed(rec->label));
    rec->on_event(WindowEvent::Kind::CloseRequested);
    return {};
  });
}

// Skips CloseRequested, so no handler can prevent it and the window state is not saved here.
Result<> Window::destroy() const {
  auto rec = rec_;
  return rec->app.wait_on_main([rec]() -> Result<> {
    if (!rec->native) return std::unexpected(closed(rec->label));
    rec->native->destroy();
    return {};
  });
}

// Needs only mu, not the main thread. A handler that captures a Window keeps alive the very record
// that stores it.
void Window::on_window_event(WindowEventHandler handler) const {
  std::lock_guard lock(rec_->mu);
  rec_->handlers.push_back(std::move(handler));
}

// --- WindowBuilder --------------------------------------------------------------------------

std::string resolve_window_url(std::string_view url) {
  // An absolute URL starts with a scheme: a letter, then letters, digits, "+", "-", ".", then ":".
  auto colon = url.find(':');
  // An empty string or one with a leading colon is not absolute, and the test of colon comes first
  // so that url[0] exists. In "docs/a:b" the slash before the colon fails the loop, so it is
  // relative.
  bool absolute = colon != std::string_view::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(url[0]));
  for (std::size_t i = 1; absolute && i < colon; ++i) {
    unsigned char c = url[i];
    absolute = std::isalnum(c) || c == '+' || c == '-' || c == '.';
  }
  if (absolute) return std::string(url);
  while (!url.empty() && url.front() == '/') url.remove_prefix(1);
  // Leading slashes are gone by now, so "a.html", "/a.html" and "//a.html" give the same address.
  return "app://localhost/" + std::string(url);
}

WindowBuilder::WindowBuilder(App& app, std::string label, std::string url) : app_(app) {
  spec_.config.label = std::move(label);
  spec_.config.url = std::move(url);
}

// The entry replaces the whole config, so setters called afterwards override it.
WindowBuilder WindowBuilder::from_config(App& app, const WindowConfig& entry) {
  WindowBuilder b(app, entry.label, entry.url);
  b.spec_.config = entry;
  return b;
}

WindowBuilder& WindowBuilder::title(std::string t) { spec_.config.title = std::move(t); return *this; }
WindowBuilder& WindowBuilder::inner_size(double w, double h) {
  spec_.config.width = w;
  spec_.config.height = h;
  return *this;
}
WindowBuilder& WindowBuilder::min_inner_size(double w, double h) {
  spec_.config.min_width = w;
  spec_.config.min_height = h;
  return *this;
}
WindowBuilder& WindowBuilder::center(bool c) { spec_.config.center = c; return *this; }
WindowBuilder& WindowBuilder::visible(bool v) { spec_.config.visible = v; return *this; }
WindowBuilder& WindowBuilder::focused(bool f) { spec_.config.focus = f; return *this; }
WindowBuilder& WindowBuilder::resizable(bool r) { spec_.config.resizable = r; return *this; }
// Adds to the scripts of earlier calls and keeps their order, where the other setters replace the
// value.
WindowBuilder& WindowBuilder::initialization_script(std::string script) {
  spec_.init_scripts.push_back(std::move(script));
  return *this;
}
WindowBuilder& WindowBuilder::on_navigation(NavigationHook hook) { navigation_ = std::move(hook); return *this; }
WindowBuilder& WindowBuilder::on_new_window(NewWindowHook hook) { new_window_ = std::move(hook); return *this; }
WindowBuilder& WindowBuilder::on_download(DownloadHook hook) { download_ = std::move(hook); return *this; }

Result<Window> WindowBuilder::build() {
  return app_.wait_on_main([this]() -> Result<Window> {
    const std::string& label = spec_.config.label;
    if (app_.window(label)) return fail("a window labelled " + label + " already exists");

    // Works on a copy: the resolved URL and the plugin scripts do not end up in the builder's own
    // spec.
    WindowSpec spec = spec_;
    spec.url = resolve_window_url(spec_.config.url);
    // Plugin scripts first, then the window's own, all before the page's scripts.
    spec.init_scripts = app_.plugin_scripts();
    spec.init_scripts.insert(spec.init_scripts.end(), spec_.init_scripts.begin(), spec_.init_scripts.end());

    // The hooks are set before create_window receives the record, so a callback during creation
    // finds them. native stays null until that call returns. If it fails, nothing has been
    // registered and the label remains free.
    auto rec = std::make_shared<WindowRecord>(app_, label);
    rec->navigation = navigation_;
    rec->new_window = new_window_;
    rec->download = download_;
    rec->native = MORVA_TRY(app_.platform().create_window(spec, *rec));
    app_.add_window(rec);
    // The result of restore is dropped on purpose: a window whose saved state cannot be applied
    // still opens.
    Window window(rec);
    // Windows come back at their saved size and place.
    if (auto ws = app_.state<WindowStatePlugin>()) (void)(*ws)->restore(window);
    return window;
  });
}

}  // namespace morva::framework
