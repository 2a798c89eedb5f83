#pragma once
// One window: a GtkWindow holding an optional menu bar above a WebKitWebView.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "framework/menu_model.h"
#include "framework/platform.h"
#include "framework/window.h"
#include "platform/gtk/gobject_ptr.h"
#include "platform/gtk/menu_bar.h"
#include "platform/gtk/window_fit.h"
#include "platform/linux/desktop_services.h"

namespace morva::gtk {

class GtkNativeWindow final : public framework::NativeWindow {
 public:
  using GoneHook = std::function<void(GtkNativeWindow&)>;

  // Builds the window hidden with its web view, which has not loaded anything yet. `on_gone`
  // runs once the GTK window is destroyed (or when this object goes first). The badge is the
  // application's, so every window shows it on the one launcher entry, which outlives them.
  GtkNativeWindow(WebKitWebContext* context, const framework::WindowSpec& spec,
                  framework::WindowCallbacks& callbacks, linux_desktop::LauncherEntry& launcher,
                  GoneHook on_gone);
  ~GtkNativeWindow() override;
  GtkNativeWindow(const GtkNativeWindow&) = delete;
  GtkNativeWindow& operator=(const GtkNativeWindow&) = delete;

  Result<> show() override;
  Result<> hide() override;
  Result<> unminimize() override;
  Result<> set_focus() override;
  Result<> present(const std::string& activation_token) override;
  Result<bool> is_focused() override;
  Result<bool> is_visible() override;
  Result<> set_badge_label(const std::optional<std::string>& label) override;
  Result<> request_user_attention(std::optional<framework::AttentionKind> kind) override;
  Result<> reload() override;
  Result<std::string> url() override;
  Result<framework::Geometry> geometry() override;
  Result<> set_geometry(const framework::Geometry& g) override;
  Result<> start_dragging() override;
  Result<> toggle_maximize() override;
  void destroy() override;

  const std::string& label() const { return label_; }
  framework::WindowCallbacks& callbacks() { return callbacks_; }
  bool alive() const { return window_ != nullptr; }
  GtkWindow* gtk_window() const { return window_; }  // null once destroyed

  // Loads the start page, then shows the window when its entry asks for it.
  void start(const std::string& url, bool visible);
  // Replaces the menu bar; the page keeps its size, the window grows or shrinks around it.
  void set_menu(const framework::Menu& menu, std::shared_ptr<const MenuActions> actions);
  // Runs a script in the top frame, without waiting for it.
  void run_script(const std::string& script);

  // The window whose web view this is; nothing for a web view of no live window.
  static GtkNativeWindow* owner_of(WebKitWebView* web_view);

 private:
  void build_window(const framework::WindowConfig& config);
  void build_web_view(WebKitWebContext* context, const framework::WindowSpec& spec);
  void connect_signals(bool zoom_hotkeys);
  void apply_size_limits();
  // Maximized (one way or both) or fullscreen: the desktop decides the size.
  bool sized_by_desktop() const;
  // Maximized both ways, as the toolkit calls it, or fullscreen.
  bool maximized_or_fullscreen() const;
  // Called once the desktop may have started or stopped sizing the window.
  void follow_desktop_sizing();
  // Back to the normal bounds, fitted to the screen, once the desktop no longer sizes it.
  void return_to_normal();
  // Where the window is now, and its page's size.
  framework::Geometry bounds() const;
  // The window's size and the place of its frame for the page bounds `page`: the whole frame
  // in the work area of the monitor at the page's place, the page no smaller than its minimum.
  Placement fitted(const framework::Geometry& page);
  // The frame the desktop puts around the window outside the maximized and fullscreen states.
  FrameExtents frame_extents();
  // The window for the page bounds `page`, with its frame outside the desktop's sizing, spans
  // the work area one way or the other.
  bool spans_work_area(const framework::Geometry& page);
  void step_zoom(int direction);
  void teardown();
  Result<> require_alive() const;

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_state(GtkWidget*, GdkEventWindowState* event, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_property(GtkWidget*, GdkEventProperty* event, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer self);
  static gboolean on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer self);
  static void on_web_process_gone(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                  gpointer self);

  std::string label_;
  framework::WindowCallbacks& callbacks_;
  linux_desktop::LauncherEntry& launcher_;
  GoneHook on_gone_;

  GtkWindow* window_ = nullptr;  // null once destroyed
  GtkWidget* box_ = nullptr;
  WebKitWebView* web_view_ = nullptr;
  GtkWidget* bar_ = nullptr;
  GObjectPtr<GtkAccelGroup> accel_group_;
  int bar_height_ = 0;
  // The bounds it had last when the desktop did not size it: those it goes back to, and those
  // its state keeps. Nothing until it was placed or configured.
  std::optional<framework::Geometry> normal_;
  // What `normal_` was before each configure that changed it since the desktop last started
  // or stopped sizing the window, oldest first. Some window managers size the window for a
  // state before they set it, in one step (xfwm4, icewm) or more (fluxbox): those configures
  // are undone.
  std::vector<framework::Geometry> earlier_normals_;
  // Placed by its saved state before the window manager said which frame it puts around it.
  bool placed_without_frame_ = false;
  // Left maximized while still maximized one way: it goes back once it is not.
  bool return_when_free_ = false;
  // Where the window goes back to from the maximized state, until it has that size.
  std::optional<Placement> returning_;
  // Whether the desktop sized the window when that was last followed.
  bool desktop_sized_ = false;
  // Whether _NET_WM_STATE, when it last changed, held either of the maximized states.
  bool maximized_some_way_ = false;
  // The frame outside the maximized and fullscreen states, once known.
  std::optional<FrameExtents> extents_;

  std::optional<double> min_width_, min_height_, max_width_, max_height_;
};

}  // namespace morva::gtk
