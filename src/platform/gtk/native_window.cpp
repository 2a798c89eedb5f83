#include "platform/gtk/native_window.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <string_view>
#include <utility>

#include <poll.h>

#include "framework/plugins.h"
#include "platform/gtk/page_bridge.h"

// Last: Xlib's macros (None, Bool, Status, Success) would clash with the names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace morva::gtk {

namespace {

using framework::WindowEvent;

constexpr const char* kOwnerKey = "morva-window";

// The zoom levels the keyboard steps through, as browsers do.
constexpr std::array<double, 13> kZoomLevels{0.3, 0.5, 0.67, 0.8, 0.9, 1.0, 1.1,
                                             1.25, 1.5, 1.75, 2.0, 2.5, 3.0};

int to_pixels(double logical) { return static_cast<int>(logical + 0.5); }

void set_background(GtkWindow* window, WebKitWebView* web_view, const framework::Rgba& c) {
  const GdkRGBA rgba{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0};
  webkit_web_view_set_background_color(web_view, &rgba);
  char css[96];
  std::snprintf(css, sizeof css, "window { background-color: rgba(%u,%u,%u,%.3f); }", c.r, c.g, c.b,
                c.a / 255.0);
  auto provider = adopt(gtk_css_provider_new());
  gtk_css_provider_load_from_data(provider.get(), css, -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window)),
                                 GTK_STYLE_PROVIDER(provider.get()),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

GtkCssProvider* bar_style() {
  static GtkCssProvider* provider = [] {
    GtkCssProvider* p = gtk_css_provider_new();
    gtk_css_provider_load_from_data(p, "menubar { background-color: @theme_bg_color; }", -1, nullptr);
    return p;
  }();
  return provider;
}

// Only into the application's own pages: a window may come to show another (about:blank, or a
// page a navigation let through), which must not get the bridge.
void add_top_frame_script(WebKitUserContentManager* manager, std::string_view source) {
  WebKitUserScript* script = webkit_user_script_new(
      std::string(source).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, app_pages(), nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
}

// A response WebKit cannot show, or one the server marks as an attachment, is saved instead.
bool should_download(WebKitResponsePolicyDecision* decision) {
  if (!webkit_response_policy_decision_is_mime_type_supported(decision)) return true;
  WebKitURIResponse* response = webkit_response_policy_decision_get_response(decision);
  SoupMessageHeaders* headers = response ? webkit_uri_response_get_http_headers(response) : nullptr;
  if (!headers) return false;
  char* disposition = nullptr;
  const bool parsed = soup_message_headers_get_content_disposition(headers, &disposition, nullptr);
  const bool attachment = parsed && disposition && g_ascii_strcasecmp(disposition, "attachment") == 0;
  g_free(disposition);
  return attachment;
}

// The work area of the monitor at (x, y), or of the nearest one. Without monitors, the bound
// used where the screen is unknown.
GdkRectangle work_area(GtkWindow* window, int x, int y) {
  GdkRectangle area{0, 0, framework::kMaxRestoredExtent, framework::kMaxRestoredExtent};
  GdkMonitor* monitor = gdk_display_get_monitor_at_point(gtk_widget_get_display(GTK_WIDGET(window)), x, y);
  if (monitor) gdk_monitor_get_workarea(monitor, &area);
  return area;
}

bool same_bounds(const framework::Geometry& a, const framework::Geometry& b) {
  return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

// How many earlier normal bounds are kept: a window manager takes a few configures to size a
// window for a state; a user's drag may make many more.
constexpr std::size_t kEarlierNormalsKept = 8;

// How long a window manager gets to say which frame it will put around a window not yet shown.
constexpr auto kFrameExtentsWait = std::chrono::milliseconds(500);

// The 32-bit items of an X11 window's property of `type`, at most `most` of them; nothing when
// the window has none of that type.
std::vector<long> read_items(GdkWindow* window, const char* property, Atom type, long most) {
  if (!window || !GDK_IS_X11_WINDOW(window)) return {};
  GdkDisplay* display = gdk_window_get_display(window);
  Atom found_type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  gdk_x11_display_error_trap_push(display);
  const int status = XGetWindowProperty(
      GDK_DISPLAY_XDISPLAY(display), GDK_WINDOW_XID(window),
      gdk_x11_get_xatom_by_name_for_display(display, property), 0, most, False, type, &found_type, &format,
      &count, &after, &data);
  gdk_x11_display_error_trap_pop_ignored(display);
  std::vector<long> items;
  if (status == Success && found_type == type && format == 32 && data) {
    const auto* longs = reinterpret_cast<const long*>(data);  // Xlib hands 32-bit items as longs
    items.assign(longs, longs + count);
  }
  if (data) XFree(data);
  return items;
}

// The frame the window manager has put (or will put) around an X11 window, by its
// _NET_FRAME_EXTENTS, in the toolkit's pixels; nothing before it says.
std::optional<FrameExtents> read_frame_extents(GdkWindow* window) {
  const std::vector<long> sides = read_items(window, "_NET_FRAME_EXTENTS", XA_CARDINAL, 4);
  if (sides.size() != 4) return std::nullopt;
  const long scale = std::max(1, gdk_window_get_scale_factor(window));
  const auto side = [scale](long v) {
    return static_cast<int>(std::clamp<long>((v + scale - 1) / scale, 0, framework::kMaxRestoredExtent));
  };
  return FrameExtents{side(sides[0]), side(sides[1]), side(sides[2]), side(sides[3])};
}

// Whether the window manager has the window maximized one way or both (_NET_WM_STATE): the
// toolkit calls a window maximized only both ways, but either way the desktop sizes it.
bool maximized_some_way(GdkWindow* window) {
  const std::vector<long> atoms = read_items(window, "_NET_WM_STATE", XA_ATOM, 64);
  if (atoms.empty()) return false;
  GdkDisplay* display = gdk_window_get_display(window);
  const auto atom = [display](const char* name) {
    return static_cast<long>(gdk_x11_get_xatom_by_name_for_display(display, name));
  };
  const long vertical = atom("_NET_WM_STATE_MAXIMIZED_VERT"), horizontal = atom("_NET_WM_STATE_MAXIMIZED_HORZ");
  return std::any_of(atoms.begin(), atoms.end(), [&](long a) { return a == vertical || a == horizontal; });
}

struct PropertyWanted {
  ::Window window;
  Atom property;
};

Bool is_property_change(Display*, XEvent* event, XPointer wanted) {
  const auto* w = reinterpret_cast<const PropertyWanted*>(wanted);
  return event->type == PropertyNotify && event->xproperty.window == w->window && event->xproperty.atom == w->property;
}

// Asks the window manager which frame it will put around `window`, which it has not framed
// yet (_NET_REQUEST_FRAME_EXTENTS), and waits for the answer a limited time.
std::optional<FrameExtents> request_frame_extents(GdkWindow* window) {
  if (!window || !GDK_IS_X11_WINDOW(window)) return std::nullopt;
  GdkScreen* screen = gdk_window_get_screen(window);
  if (!gdk_x11_screen_supports_net_wm_hint(screen, gdk_atom_intern_static_string("_NET_REQUEST_FRAME_EXTENTS")))
    return std::nullopt;
  GdkDisplay* display = gdk_window_get_display(window);
  Display* xdisplay = GDK_DISPLAY_XDISPLAY(display);
  PropertyWanted wanted{GDK_WINDOW_XID(window),
                        gdk_x11_get_xatom_by_name_for_display(display, "_NET_FRAME_EXTENTS")};
  XEvent request{};
  request.xclient.type = ClientMessage;
  request.xclient.window = wanted.window;
  request.xclient.message_type = gdk_x11_get_xatom_by_name_for_display(display, "_NET_REQUEST_FRAME_EXTENTS");
  request.xclient.format = 32;
  XSendEvent(xdisplay, GDK_WINDOW_XID(gdk_screen_get_root_window(screen)), False,
             SubstructureRedirectMask | SubstructureNotifyMask, &request);
  // The toolkit's top-level windows take property changes: the answer is one.
  const auto deadline = std::chrono::steady_clock::now() + kFrameExtentsWait;
  XEvent answer;
  while (!XCheckIfEvent(xdisplay, &answer, is_property_change, reinterpret_cast<XPointer>(&wanted))) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd connection{ConnectionNumber(xdisplay), POLLIN, 0};
    poll(&connection, 1, static_cast<int>(left.count()));
  }
  return read_frame_extents(window);
}

const char* termination_reason(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED: return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: return "ran out of memory";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API: return "was ended";
  }
  return "ended";
}

}  // namespace

GtkNativeWindow::GtkNativeWindow(WebKitWebContext* context, const framework::WindowSpec& spec,
                                 framework::WindowCallbacks& callbacks, linux_desktop::LauncherEntry& launcher,
                                 GoneHook on_gone)
    : label_(spec.config.label), callbacks_(callbacks), launcher_(launcher), on_gone_(std::move(on_gone)),
      min_width_(spec.config.min_width), min_height_(spec.config.min_height),
      max_width_(spec.config.max_width), max_height_(spec.config.max_height) {
  build_window(spec.config);
  build_web_view(context, spec);
  if (spec.config.background_color) set_background(window_, web_view_, *spec.config.background_color);
  apply_size_limits();
  connect_signals(spec.config.zoom_hotkeys_enabled);
}

GtkNativeWindow::~GtkNativeWindow() {
  if (!window_) return;
  GtkWindow* window = window_;
  teardown();  // no Destroyed report: the owner is already letting go
  gtk_widget_destroy(GTK_WIDGET(window));
}

void GtkNativeWindow::build_window(const framework::WindowConfig& c) {
  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  // A group of its own, which its dialogs join: a modal one (the save panel, the security-key
  // prompt) then holds only the window that asked, not every window of the program.
  GtkWindowGroup* group = gtk_window_group_new();
  gtk_window_group_add_window(group, window_);
  g_object_unref(group);  // the window holds it
  gtk_window_set_title(window_, c.title.c_str());
  gtk_window_set_default_size(window_, to_pixels(c.width), to_pixels(c.height));
  gtk_window_set_resizable(window_, c.resizable);
  gtk_window_set_decorated(window_, c.decorations);
  gtk_window_set_deletable(window_, c.closable);
  gtk_window_set_skip_taskbar_hint(window_, c.skip_taskbar);
  gtk_window_set_accept_focus(window_, c.focusable);
  gtk_window_set_focus_on_map(window_, c.focus && c.focusable);
  gtk_window_set_keep_above(window_, c.always_on_top);
  gtk_window_set_keep_below(window_, c.always_on_bottom);
  if (c.visible_on_all_workspaces) gtk_window_stick(window_);
  if (c.x && c.y) {
    gtk_window_move(window_, to_pixels(*c.x), to_pixels(*c.y));
  } else if (c.center) {
    gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
  }
  if (c.maximized) gtk_window_maximize(window_);
  if (c.fullscreen) gtk_window_fullscreen(window_);

  // The window manager's state and frame, as it changes them (on_property).
  gtk_widget_add_events(GTK_WIDGET(window_), GDK_PROPERTY_CHANGE_MASK);

  box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(window_), box_);
}

void GtkNativeWindow::build_web_view(WebKitWebContext* context, const framework::WindowSpec& spec) {
  auto manager = adopt(webkit_user_content_manager_new());
  add_top_frame_script(manager.get(), bridge_script());
  for (const auto& script : spec.init_scripts) add_top_frame_script(manager.get(), script);

  auto settings = adopt(webkit_settings_new());
  webkit_settings_set_enable_javascript(settings.get(), !spec.config.javascript_disabled);
  webkit_settings_set_enable_developer_extras(settings.get(), FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), FALSE);

  web_view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                           "user-content-manager", manager.get(), "settings",
                                           settings.get(), nullptr));
  g_object_set_data(G_OBJECT(web_view_), kOwnerKey, this);
  // The engine takes dropped links and files as navigations of its own.
  if (!spec.config.drag_drop_enabled) gtk_drag_dest_unset(GTK_WIDGET(web_view_));
  gtk_box_pack_end(GTK_BOX(box_), GTK_WIDGET(web_view_), TRUE, TRUE, 0);
  gtk_widget_show_all(box_);
}

void GtkNativeWindow::connect_signals(bool zoom_hotkeys) {
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus_out), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_state), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(window_, "property-notify-event", G_CALLBACK(on_property), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  if (zoom_hotkeys) g_signal_connect(window_, "key-press-event", G_CALLBACK(on_key), this);
  g_signal_connect(web_view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(web_view_, "create", G_CALLBACK(on_create), this);
  g_signal_connect(web_view_, "permission-request", G_CALLBACK(on_permission), this);
  g_signal_connect(web_view_, "web-process-terminated", G_CALLBACK(on_web_process_gone), this);
}

void GtkNativeWindow::start(const std::string& url, bool visible) {
  gtk_widget_grab_focus(GTK_WIDGET(web_view_));
  webkit_web_view_load_uri(web_view_, url.c_str());
  if (visible) gtk_widget_show(GTK_WIDGET(window_));
}

// Sizes from the configuration are the page's; the bar's height comes on top.
void GtkNativeWindow::apply_size_limits() {
  GdkGeometry hints{};
  int mask = 0;
  if (min_width_ || min_height_) {
    hints.min_width = to_pixels(min_width_.value_or(0));
    hints.min_height = to_pixels(min_height_.value_or(0)) + bar_height_;
    mask |= GDK_HINT_MIN_SIZE;
  }
  if (max_width_ || max_height_) {
    hints.max_width = max_width_ ? to_pixels(*max_width_) : G_MAXSHORT;
    hints.max_height = max_height_ ? to_pixels(*max_height_) + bar_height_ : G_MAXSHORT;
    mask |= GDK_HINT_MAX_SIZE;
  }
  if (mask) gtk_window_set_geometry_hints(window_, nullptr, &hints, GdkWindowHints(mask));
}

void GtkNativeWindow::set_menu(const framework::Menu& menu, std::shared_ptr<const MenuActions> actions) {
  if (!window_) return;
  if (bar_) {
    gtk_widget_destroy(bar_);
    gtk_window_remove_accel_group(window_, accel_group_.get());
  }
  MenuBar built = build_menu_bar(menu, window_, web_view_, std::move(actions));
  bar_ = built.widget;
  accel_group_ = std::move(built.accel_group);
  gtk_window_add_accel_group(window_, accel_group_.get());
  gtk_box_pack_start(GTK_BOX(box_), bar_, FALSE, FALSE, 0);
  // The bar is see-through; over a window painted in the page's colour its text may vanish.
  gtk_style_context_add_provider(gtk_widget_get_style_context(bar_), GTK_STYLE_PROVIDER(bar_style()),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  gtk_widget_show_all(bar_);

  int minimum = 0, natural = 0;
  gtk_widget_get_preferred_height(bar_, &minimum, &natural);
  // The page's bounds as last set or configured: the window's own size lags behind a resize
  // asked for until the window manager has made it (a window just restored and shown).
  const framework::Geometry page = normal_.value_or(bounds());
  const int grown = natural - bar_height_;
  bar_height_ = natural;
  if (grown != 0 && !sized_by_desktop()) {
    // Where the screen has no room for the bar on top of the page, the page gives it up.
    const Placement placed = fitted(page);
    gtk_window_resize(window_, placed.width, placed.height);
    if (placed.x != page.x || placed.y != page.y) gtk_window_move(window_, placed.x, placed.y);
  }
  apply_size_limits();
}

void GtkNativeWindow::run_script(const std::string& script) {
  if (!web_view_) return;
  webkit_web_view_evaluate_javascript(web_view_, script.data(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

GtkNativeWindow* GtkNativeWindow::owner_of(WebKitWebView* web_view) {
  if (!web_view) return nullptr;
  return static_cast<GtkNativeWindow*>(g_object_get_data(G_OBJECT(web_view), kOwnerKey));
}

void GtkNativeWindow::teardown() {
  g_signal_handlers_disconnect_by_data(window_, this);
  g_signal_handlers_disconnect_by_data(web_view_, this);
  g_object_set_data(G_OBJECT(web_view_), kOwnerKey, nullptr);
  window_ = nullptr;
  box_ = nullptr;
  web_view_ = nullptr;
  bar_ = nullptr;
  accel_group_.reset();
  if (on_gone_) std::exchange(on_gone_, nullptr)(*this);
}

Result<> GtkNativeWindow::require_alive() const {
  if (!window_) return fail("the window " + label_ + " no longer exists");
  return {};
}

// --- operations ---------------------------------------------------------------------------

Result<> GtkNativeWindow::show() {
  if (auto ok = require_alive(); !ok) return ok;
  gtk_widget_show(GTK_WIDGET(window_));
  return {};
}

Result<> GtkNativeWindow::hide() {
  if (auto ok = require_alive(); !ok) return ok;
  gtk_widget_hide(GTK_WIDGET(window_));
  return {};
}

Result<> GtkNativeWindow::unminimize() {
  if (auto ok = require_alive(); !ok) return ok;
  gtk_window_deiconify(window_);
  return {};
}

Result<> GtkNativeWindow::set_focus() {
  if (auto ok = require_alive(); !ok) return ok;
  gtk_window_present(window_);
  return {};
}

// The token names the user's action: on X11 a startup id whose "_TIME<n>" part is that
// action's time, on Wayland an activation token. GTK hands it to the window manager (and ends
// the launch's startup notification); the time lets the window past focus-stealing prevention.
Result<> GtkNativeWindow::present(const std::string& activation_token) {
  if (auto ok = require_alive(); !ok) return ok;
  if (!g_utf8_validate(activation_token.c_str(), -1, nullptr)) return set_focus();
  gtk_window_set_startup_id(window_, activation_token.c_str());
  guint32 time = GDK_CURRENT_TIME;
  if (const auto at = activation_token.rfind("_TIME"); at != std::string::npos)
    time = static_cast<guint32>(std::strtoul(activation_token.c_str() + at + 5, nullptr, 10));
  gtk_window_present_with_time(window_, time);
  return {};
}

Result<bool> GtkNativeWindow::is_focused() {
  MORVA_TRY(require_alive());
  return static_cast<bool>(gtk_window_is_active(window_));
}

Result<bool> GtkNativeWindow::is_visible() {
  MORVA_TRY(require_alive());
  return static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(window_)));
}

Result<> GtkNativeWindow::set_badge_label(const std::optional<std::string>& label) {
  if (auto ok = require_alive(); !ok) return ok;
  launcher_.set_count(linux_desktop::badge_count(label));
  return {};
}

// The desktop has one kind of attention request: the urgency hint.
Result<> GtkNativeWindow::request_user_attention(std::optional<framework::AttentionKind> kind) {
  if (auto ok = require_alive(); !ok) return ok;
  gtk_window_set_urgency_hint(window_, kind.has_value());
  return {};
}

Result<> GtkNativeWindow::reload() {
  if (auto ok = require_alive(); !ok) return ok;
  webkit_web_view_reload(web_view_);
  return {};
}

Result<std::string> GtkNativeWindow::url() {
  MORVA_TRY(require_alive());
  const char* uri = webkit_web_view_get_uri(web_view_);
  return std::string(uri ? uri : "");
}

// GDK's state: it follows the window manager's in the order of the events, and at once for a
// window maximized before it is shown; the toolkit's follows only once it has handled the change.
bool GtkNativeWindow::maximized_or_fullscreen() const {
  GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(window_));
  if (!window) return gtk_window_is_maximized(window_);
  return gdk_window_get_state(window) & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN);
}

bool GtkNativeWindow::sized_by_desktop() const { return maximized_some_way_ || maximized_or_fullscreen(); }

void GtkNativeWindow::follow_desktop_sizing() {
  const bool sized = sized_by_desktop();
  if (sized == desktop_sized_) return;
  desktop_sized_ = sized;
  if (sized) {
    // Leaving the state, it is fitted with the frame there is then.
    placed_without_frame_ = false;
    return_when_free_ = false;
    // The configures that made the window span the work area just before were the desktop's,
    // whichever their number and order.
    while (normal_ && !earlier_normals_.empty() && spans_work_area(*normal_)) {
      normal_ = earlier_normals_.back();
      earlier_normals_.pop_back();
    }
    returning_.reset();
  } else if (std::exchange(return_when_free_, false) && normal_) {
    return_to_normal();
  }
  earlier_normals_.clear();
}

// The desktop puts the window back at the size it had, but the menu bar may have come since (a
// window restored maximized gets it after): the page goes back to its own size, as far as the
// screen has room for it. The place too: xfwm4 and icewm put a window that was shown maximized
// at one of their own, partly off the screen.
void GtkNativeWindow::return_to_normal() {
  const Placement back = fitted(*normal_);
  int x = 0, y = 0, width = 0, height = 0;
  gtk_window_get_position(window_, &x, &y);
  gtk_window_get_size(window_, &width, &height);
  gtk_window_resize(window_, back.width, back.height);
  if (back.x != x || back.y != y) gtk_window_move(window_, back.x, back.y);
  // icewm passes over a move that comes before the resize is made, and the place the window
  // has then may be the one asked for: it is checked again once the window has that size
  // (on_configure).
  returning_.reset();
  if (back.width != width || back.height != height) returning_ = back;
}

framework::Geometry GtkNativeWindow::bounds() const {
  framework::Geometry g;
  gtk_window_get_position(window_, &g.x, &g.y);
  gtk_window_get_size(window_, &g.width, &g.height);
  g.height = std::max(0, g.height - bar_height_);
  return g;
}

Placement GtkNativeWindow::fitted(const framework::Geometry& page) {
  const FrameExtents frame = frame_extents();
  const GdkRectangle area = work_area(window_, page.x, page.y);
  return fit_window(page, bar_height_, frame, ScreenArea{area.x, area.y, area.width, area.height},
                    to_pixels(min_width_.value_or(0)), to_pixels(min_height_.value_or(0)));
}

FrameExtents GtkNativeWindow::frame_extents() {
  // Once known, it stays: a maximized window's frame is not the one it has outside that state
  // (xfwm4 drops the borders), and a window manager may still give a window that leaves the
  // state the frame it had in it (openbox), or already give one that enters it its frame for it
  // (fluxbox). Leaving it one way after the other (fluxbox), the window has its own again.
  if (extents_ || maximized_or_fullscreen()) return extents_.value_or(FrameExtents{});
  GtkWidget* widget = GTK_WIDGET(window_);
  gtk_widget_realize(widget);
  GdkWindow* window = gtk_widget_get_window(widget);
  auto found = read_frame_extents(window);
  if (!found && !gtk_widget_get_mapped(widget)) found = request_frame_extents(window);
  if (found) extents_ = found;
  return extents_.value_or(FrameExtents{});
}

// With the frame the window has outside the desktop's sizing: a window manager may size the
// window for a state with that frame before it changes the frame (fluxbox).
bool GtkNativeWindow::spans_work_area(const framework::Geometry& page) {
  const FrameExtents frame = extents_.value_or(FrameExtents{});
  const GdkRectangle area = work_area(window_, page.x, page.y);
  return std::int64_t{page.width} + frame.left + frame.right >= area.width ||
         std::int64_t{page.height} + bar_height_ + frame.top + frame.bottom >= area.height;
}

Result<framework::Geometry> GtkNativeWindow::geometry() {
  MORVA_TRY(require_alive());
  framework::Geometry g = sized_by_desktop() && normal_ ? *normal_ : bounds();
  g.maximized = gtk_window_is_maximized(window_);
  return g;
}

Result<> GtkNativeWindow::set_geometry(const framework::Geometry& g) {
  if (auto ok = require_alive(); !ok) return ok;
  if (!g.maximized && gtk_window_is_maximized(window_)) gtk_window_unmaximize(window_);
  // Sized and placed first, so that leaving the maximized state later returns here. A saved
  // state may come from a larger screen, or be anything at all: it is fitted to this one.
  framework::Geometry page = bounds();
  page.x = g.x;
  page.y = g.y;
  if (g.width > 0 && g.height > 0) {
    page.width = g.width;
    page.height = g.height;
  }
  const Placement placed = fitted(page);
  placed_without_frame_ = !extents_;
  gtk_window_resize(window_, placed.width, placed.height);
  normal_ = framework::Geometry{placed.x, placed.y, placed.width, std::max(0, placed.height - bar_height_)};
  earlier_normals_.clear();
  gtk_window_set_position(window_, GTK_WIN_POS_NONE);
  gtk_window_move(window_, placed.x, placed.y);
  if (g.maximized) gtk_window_maximize(window_);
  return {};
}

// Called while the page handles a pointer press, so the pointer is down where it is now.
Result<> GtkNativeWindow::start_dragging() {
  if (auto ok = require_alive(); !ok) return ok;
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  if (!pointer) return fail("there is no pointer to drag the window with");
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(window_, GDK_BUTTON_PRIMARY, x, y, GDK_CURRENT_TIME);
  return {};
}

Result<> GtkNativeWindow::toggle_maximize() {
  if (auto ok = require_alive(); !ok) return ok;
  if (gtk_window_is_maximized(window_)) {
    gtk_window_unmaximize(window_);
  } else {
    gtk_window_maximize(window_);
  }
  return {};
}

void GtkNativeWindow::destroy() {
  // The "destroy" handler reports Destroyed and lets go of the widgets.
  if (window_) gtk_widget_destroy(GTK_WIDGET(window_));
}

void GtkNativeWindow::step_zoom(int direction) {
  const double now = webkit_web_view_get_zoom_level(web_view_);
  double next = 1.0;
  if (direction > 0) {
    const auto it = std::ranges::upper_bound(kZoomLevels, now + 1e-6);
    next = it == kZoomLevels.end() ? kZoomLevels.back() : *it;
  } else if (direction < 0) {
    const auto it = std::ranges::lower_bound(kZoomLevels, now - 1e-6);
    next = it == kZoomLevels.begin() ? kZoomLevels.front() : *std::prev(it);
  }
  webkit_web_view_set_zoom_level(web_view_, next);
}

// --- signal handlers ----------------------------------------------------------------------

gboolean GtkNativeWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  // The framework decides, and calls destroy() when nothing kept the window open.
  static_cast<GtkNativeWindow*>(self)->callbacks_.on_event(WindowEvent::Kind::CloseRequested);
  return TRUE;
}

gboolean GtkNativeWindow::on_focus_in(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<GtkNativeWindow*>(self)->callbacks_.on_event(WindowEvent::Kind::Focused);
  return FALSE;
}

gboolean GtkNativeWindow::on_focus_out(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<GtkNativeWindow*>(self)->callbacks_.on_event(WindowEvent::Kind::Unfocused);
  return FALSE;
}

gboolean GtkNativeWindow::on_state(GtkWidget*, GdkEventWindowState* event, gpointer self) {
  auto* window = static_cast<GtkNativeWindow*>(self);
  if ((event->changed_mask & GDK_WINDOW_STATE_ICONIFIED) &&
      (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED)) {
    window->callbacks_.on_event(WindowEvent::Kind::Minimized);
  }
  constexpr auto sized = GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN;
  if (!(event->changed_mask & sized)) return FALSE;
  window->follow_desktop_sizing();
  if (!(event->new_window_state & sized) && window->normal_) {
    // Only once the desktop sizes it neither way: a window manager that leaves the states one
    // after the other (fluxbox) passes over a resize that comes in between.
    if (window->sized_by_desktop()) {
      window->return_when_free_ = true;
    } else {
      window->return_to_normal();
    }
  }
  return FALSE;
}

// Every move and resize the desktop makes outside the maximized and fullscreen states is the
// size the window returns to from them (but see follow_desktop_sizing).
gboolean GtkNativeWindow::on_configure(GtkWidget*, GdkEvent*, gpointer self) {
  auto* window = static_cast<GtkNativeWindow*>(self);
  if (window->sized_by_desktop()) return FALSE;
  if (const auto back = window->returning_) {
    int x = 0, y = 0, width = 0, height = 0;
    gtk_window_get_size(window->window_, &width, &height);
    if (width == back->width && height == back->height) {
      window->returning_.reset();
      gtk_window_get_position(window->window_, &x, &y);
      if (x != back->x || y != back->y) gtk_window_move(window->window_, back->x, back->y);
    }
  }
  const framework::Geometry now = window->bounds();
  if (!window->normal_ || !same_bounds(*window->normal_, now)) {
    if (window->normal_) {
      auto& earlier = window->earlier_normals_;
      if (earlier.size() == kEarlierNormalsKept) earlier.erase(earlier.begin());
      earlier.push_back(*window->normal_);
    }
    window->normal_ = now;
  }
  return FALSE;
}

gboolean GtkNativeWindow::on_property(GtkWidget*, GdkEventProperty* event, gpointer self) {
  auto* window = static_cast<GtkNativeWindow*>(self);
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window->window_));
  if (event->atom == gdk_atom_intern_static_string("_NET_WM_STATE")) {
    window->maximized_some_way_ = maximized_some_way(gdk_window);
    window->follow_desktop_sizing();
  } else if (event->atom == gdk_atom_intern_static_string("_NET_FRAME_EXTENTS") && !window->extents_ &&
             !window->sized_by_desktop()) {
    // A window manager that would not say the frame before the window was shown (fluxbox): the
    // first it gives outside the desktop's sizing (later ones may be those of a state it is
    // about to set), and the window, placed without it, fitted again.
    window->extents_ = read_frame_extents(gdk_window);
    if (window->extents_ && window->normal_ && std::exchange(window->placed_without_frame_, false))
      window->return_to_normal();
  }
  return FALSE;
}

void GtkNativeWindow::on_destroy(GtkWidget*, gpointer self) {
  auto* window = static_cast<GtkNativeWindow*>(self);
  framework::WindowCallbacks& callbacks = window->callbacks_;
  window->teardown();
  // Last: the framework may let go of this object while handling it.
  callbacks.on_event(WindowEvent::Kind::Destroyed);
}

gboolean GtkNativeWindow::on_key(GtkWidget*, GdkEventKey* event, gpointer self) {
  const auto mods = event->state & gtk_accelerator_get_default_mod_mask() & ~GDK_SHIFT_MASK;
  if (mods != GDK_CONTROL_MASK) return FALSE;
  auto* window = static_cast<GtkNativeWindow*>(self);
  switch (event->keyval) {
    case GDK_KEY_plus:
    case GDK_KEY_equal:
    case GDK_KEY_KP_Add: window->step_zoom(+1); return TRUE;
    case GDK_KEY_minus:
    case GDK_KEY_underscore:
    case GDK_KEY_KP_Subtract: window->step_zoom(-1); return TRUE;
    case GDK_KEY_0:
    case GDK_KEY_KP_0: window->step_zoom(0); return TRUE;
    default: return FALSE;
  }
}

// The engine does not say which frame a navigation is for, so sub-frame navigations are asked
// about too.
gboolean GtkNativeWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                           WebKitPolicyDecisionType type, gpointer self) {
  auto* window = static_cast<GtkNativeWindow*>(self);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION:
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      const std::string url = uri ? uri : "";
      if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        // The hook may open the URL elsewhere; this program never makes the window.
        window->callbacks_.on_new_window(url);
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      if (window->callbacks_.on_navigation(url)) return FALSE;
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
      if (should_download(WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
        webkit_policy_decision_download(decision);
        return TRUE;
      }
      return FALSE;
  }
  return FALSE;
}

GtkWidget* GtkNativeWindow::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer self) {
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  static_cast<GtkNativeWindow*>(self)->callbacks_.on_new_window(uri ? uri : "");
  return nullptr;
}

gboolean GtkNativeWindow::on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

void GtkNativeWindow::on_web_process_gone(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                          gpointer self) {
  std::fprintf(stderr, "[webview] the page of window %s %s\n",
               static_cast<GtkNativeWindow*>(self)->label_.c_str(), termination_reason(reason));
}

}  // namespace morva::gtk
