/*
 * Turns a menu model into GTK widgets and carries out what the user picks from them. BarBuilder
 * walks the model, with item() and menu() calling each other for nested submenus, and gives each
 * plain item an ItemAction holding all that perform() needs later. Clicks and registered shortcuts
 * both arrive as the item's "activate" signal, so they take the same path. The shortcuts live in
 * one accelerator group, handed back with the bar, and do nothing until the caller adds that group
 * to the window.
 */
#include "platform/gtk/menu_bar.h"

#include <cstdio>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/gtk/accelerator.h"

namespace morva::gtk {

namespace {

using framework::AboutMetadata;
using framework::MenuItem;
using framework::Predefined;

// All an item needs when activated, copied from the model so that the model need not outlive the
// bar. The signal connection owns it; the window and web view are only borrowed.
struct ItemAction {
  Predefined kind = Predefined::None;
  std::string id;
  std::optional<AboutMetadata> about;
  GtkWindow* window = nullptr;         // the bar lives inside it, so it outlives the item
  WebKitWebView* web_view = nullptr;
  // Shared by the bar's items: the functions live as long as any item that may call them.
  std::shared_ptr<const MenuActions> actions;
};

struct Standard {
  std::string_view label;
  std::string_view accelerator;
};

// Label and shortcut for an item that brings none of its own. The views point at string literals,
// so they stay valid. Kinds not listed, custom items among them, get empty texts.
Standard standard(Predefined p) {
  switch (p) {
    case Predefined::About: return {"About", ""};
    case Predefined::Quit: return {"Quit", "CmdOrCtrl+Q"};
    case Predefined::CloseWindow: return {"Close Window", "CmdOrCtrl+W"};
    case Predefined::Undo: return {"Undo", "CmdOrCtrl+Z"};
    case Predefined::Redo: return {"Redo", "CmdOrCtrl+Shift+Z"};
    case Predefined::Cut: return {"Cut", "CmdOrCtrl+X"};
    case Predefined::Copy: return {"Copy", "CmdOrCtrl+C"};
    case Predefined::Paste: return {"Paste", "CmdOrCtrl+V"};
    case Predefined::SelectAll: return {"Select All", "CmdOrCtrl+A"};
    case Predefined::Minimize: return {"Minimize", "CmdOrCtrl+M"};
    case Predefined::Maximize: return {"Maximize", ""};
    case Predefined::Fullscreen: return {"Toggle Full Screen", "F11"};
    default: return {"", ""};
  }
}

// Items with no counterpart on this desktop are left out.
bool shown_here(Predefined p) {
  switch (p) {
    case Predefined::Services:
    case Predefined::Hide:
    case Predefined::HideOthers:
    case Predefined::ShowAll:
    case Predefined::BringAllToFront: return false;
    default: return true;
  }
}

// The web view's own key bindings already do these; their shortcuts are only shown, so the
// page sees the keys first (an editor with its own undo stack needs Ctrl+Z).
bool editing(Predefined p) {
  switch (p) {
    case Predefined::Undo:
    case Predefined::Redo:
    case Predefined::Cut:
    case Predefined::Copy:
    case Predefined::Paste:
    case Predefined::SelectAll: return true;
    default: return false;
  }
}

// The null result also tells perform() that the item is not an editing one, so the kinds here must
// match those in editing().
const char* editing_command(Predefined p) {
  switch (p) {
    case Predefined::Undo: return WEBKIT_EDITING_COMMAND_UNDO;
    case Predefined::Redo: return WEBKIT_EDITING_COMMAND_REDO;
    case Predefined::Cut: return WEBKIT_EDITING_COMMAND_CUT;
    case Predefined::Copy: return WEBKIT_EDITING_COMMAND_COPY;
    case Predefined::Paste: return WEBKIT_EDITING_COMMAND_PASTE;
    case Predefined::SelectAll: return WEBKIT_EDITING_COMMAND_SELECT_ALL;
    default: return nullptr;
  }
}

// Splits at newlines and skips empty lines. For "A\n\nB", start goes 0, 2, 3, 5: "A" is taken, the
// empty stretch at 2 is passed over, "B" is taken, and 5 is past the size of 4, which ends the
// loop.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

void show_about(GtkWindow* parent, const AboutMetadata& m) {
  auto* dialog = GTK_ABOUT_DIALOG(gtk_about_dialog_new());
  gtk_window_set_transient_for(GTK_WINDOW(dialog), parent);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
  if (m.name) gtk_about_dialog_set_program_name(dialog, m.name->c_str());
  // The full version wins over the short one; with neither, the line is left unset.
  if (const auto& v = m.version ? m.version : m.short_version) gtk_about_dialog_set_version(dialog, v->c_str());
  if (m.comments) gtk_about_dialog_set_comments(dialog, m.comments->c_str());
  if (m.copyright) gtk_about_dialog_set_copyright(dialog, m.copyright->c_str());
  if (m.license) {
    gtk_about_dialog_set_license(dialog, m.license->c_str());
    gtk_about_dialog_set_wrap_license(dialog, TRUE);
  }
  if (m.website) gtk_about_dialog_set_website(dialog, m.website->c_str());
  if (m.website_label) gtk_about_dialog_set_website_label(dialog, m.website_label->c_str());
  // GTK wants NULL-terminated lists of names.
  auto with_list = [](const std::optional<std::string>& text, auto apply) {
    if (!text) return;
    const auto lines = lines_of(*text);
    if (lines.empty()) return;
    std::vector<const char*> list;
    // The pointers borrow from `lines`, which lives until apply returns; GTK copies the list and
    // its strings.
    for (const auto& l : lines) list.push_back(l.c_str());
    list.push_back(nullptr);
    apply(list.data());
  };
  with_list(m.authors, [&](const char** l) { gtk_about_dialog_set_authors(dialog, l); });
  with_list(m.credits, [&](const char** l) { gtk_about_dialog_add_credit_section(dialog, "Credits", l); });
  // Nothing waits for this dialog, so its close button has to destroy it through the response.
  g_signal_connect(dialog, "response",
                   G_CALLBACK(+[](GtkDialog* d, gint, gpointer) { gtk_widget_destroy(GTK_WIDGET(d)); }),
                   nullptr);
  gtk_window_present(GTK_WINDOW(dialog));
}

// False as well before the window is realized, when it has no GdkWindow to ask.
bool has_state(GtkWindow* window, GdkWindowState state) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  return gdk && (gdk_window_get_state(gdk) & state);
}

void perform(const ItemAction& a) {
  if (const char* command = editing_command(a.kind)) {
    webkit_web_view_execute_editing_command(a.web_view, command);
    return;
  }
  switch (a.kind) {
    case Predefined::None:
      // A custom item is known by its id alone; without an id, or without a handler, activating it
      // does nothing.
      if (!a.id.empty() && a.actions->custom) a.actions->custom(a.id);
      break;
    case Predefined::Minimize: gtk_window_iconify(a.window); break;
    case Predefined::Maximize:
      if (gtk_window_is_maximized(a.window)) {
        gtk_window_unmaximize(a.window);
      } else {
        gtk_window_maximize(a.window);
      }
      break;
    case Predefined::Fullscreen:
      if (has_state(a.window, GDK_WINDOW_STATE_FULLSCREEN)) {
        gtk_window_unfullscreen(a.window);
      } else {
        gtk_window_fullscreen(a.window);
      }
      break;
    // Asks like the title bar's close button, so the window's close handlers decide.
    case Predefined::CloseWindow: gtk_window_close(a.window); break;
    case Predefined::Quit:
      if (a.actions->quit) a.actions->quit();
      break;
    case Predefined::About: show_about(a.window, a.about.value_or(AboutMetadata{})); break;
    default: break;
  }
}

// Good for one bar: bar() moves the accelerator group out, and later items would have none to
// register their shortcuts in.
class BarBuilder {
 public:
  BarBuilder(GtkWindow* window, WebKitWebView* web_view, std::shared_ptr<const MenuActions> actions)
      : window_(window), web_view_(web_view), actions_(std::move(actions)),
        accel_group_(gtk_accel_group_new()) {}

  // Returns a new floating widget for the caller to put in a menu, or null when the item is not to
  // be shown: its kind is left out here, or it is a submenu with nothing to show.
  GtkWidget* item(const MenuItem& item) {
    if (item.is_submenu()) {
      // Built before its parent item, so an empty submenu returns with no widget to clean up.
      GtkWidget* submenu = menu(item.items);
      if (!submenu) return nullptr;
      GtkWidget* widget = gtk_menu_item_new_with_label(item.label.c_str());
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), submenu);
      gtk_widget_set_sensitive(widget, item.enabled);
      return widget;
    }
    if (!shown_here(item.predefined)) return nullptr;

    const Standard std_item = standard(item.predefined);
    std::string label = item.label;
    if (label.empty()) {
      label = std_item.label;
      // Only a label taken from the standard ones gets the program's name: "About" with the name
      // "Notes" becomes "About Notes", while a label from the model stays as written.
      if (item.predefined == Predefined::About && item.about && item.about->name)
        label += " " + *item.about->name;
    }
    GtkWidget* widget = gtk_menu_item_new_with_label(label.c_str());
    gtk_widget_set_sensitive(widget, item.enabled);

    // The item's own text wins even when it is empty, so the standard shortcut applies only where
    // the model sets none. Text that cannot be parsed is reported and the item stays, without a
    // shortcut.
    const std::string accel_text = item.accelerator.value_or(std::string(std_item.accelerator));
    const auto accel = parse_accelerator(accel_text);
    if (!accel && !accel_text.empty())
      std::fprintf(stderr, "[menu] %s: unknown shortcut %s\n", label.c_str(), accel_text.c_str());
    if (accel) {
      if (editing(item.predefined)) {
        // Sets the text on the label only and registers nothing in the group. The cast holds
        // because GTK gives an item made with a label a GtkAccelLabel as its child.
        gtk_accel_label_set_accel(GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(widget))), accel->key,
                                  accel->modifiers);
      } else {
        gtk_widget_add_accelerator(widget, "activate", accel_group_.get(), accel->key,
                                   accel->modifiers, GTK_ACCEL_VISIBLE);
      }
    }

    auto* action = new ItemAction{item.predefined, item.id, item.about, window_, web_view_, actions_};
    g_signal_connect_data(
        widget, "activate",
        G_CALLBACK(+[](GtkMenuItem*, gpointer data) { perform(*static_cast<ItemAction*>(data)); }),
        action, [](gpointer data, GClosure*) { delete static_cast<ItemAction*>(data); },
        GConnectFlags(0));
    return widget;
  }

  // A separator appears only between two shown items, so leaving out an item never leaves
  // two separators together or one at an end. Nothing when no item is shown.
  GtkWidget* menu(const std::vector<MenuItem>& items) {
    GtkWidget* menu = nullptr;
    bool pending_separator = false;
    for (const auto& entry : items) {
      if (entry.predefined == Predefined::Separator) {
        // Remembered rather than added, and only after a first shown item. With Separator, A,
        // Separator, Hide, Separator, B, Separator the menu gets A, one separator and B: Hide
        // yields no widget and leaves the flag set, and the last separator is never followed by an
        // item.
        pending_separator = menu != nullptr;
        continue;
      }
      GtkWidget* widget = item(entry);
      if (!widget) continue;
      // Made at the first shown item, so that null can tell item() the submenu is empty.
      if (!menu) menu = gtk_menu_new();
      if (pending_separator) gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
      pending_separator = false;
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
    }
    return menu;
  }

  MenuBar bar(const framework::Menu& model) {
    GtkWidget* bar = gtk_menu_bar_new();
    for (const auto& entry : model.submenus) {
      // The top level takes no separators. An entry that is not a submenu still becomes a plain
      // item on the bar.
      if (entry.predefined == Predefined::Separator) continue;
      if (GtkWidget* widget = item(entry)) gtk_menu_shell_append(GTK_MENU_SHELL(bar), widget);
    }
    // The bar is still floating here; the container it is packed into takes ownership.
    return MenuBar{bar, std::move(accel_group_)};
  }

 private:
  GtkWindow* window_;
  WebKitWebView* web_view_;
  std::shared_ptr<const MenuActions> actions_;
  GObjectPtr<GtkAccelGroup> accel_group_;
};

}  // namespace

MenuBar build_menu_bar(const framework::Menu& menu, GtkWindow* window, WebKitWebView* web_view,
                       std::shared_ptr<const MenuActions> actions) {
  return BarBuilder(window, web_view, std::move(actions)).bar(menu);
}

}  // namespace morva::gtk
