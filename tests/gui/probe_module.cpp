// A GTK module the desktop test loads into the unchanged `morva` program (GTK_MODULES). It
// watches every web view: once an app page has loaded it runs page_probe.js in it and writes
// what the page saw as one JSON line to report.jsonl; a script in every sub-frame
// (frame_probe.js) plays a foreign page. When the main and a document window have reported,
// it saves a picture of the whole screen, then takes the document window to about:blank and
// reports whether the bridge is there, as it must not be outside the app's pages. Nothing here
// answers the page: the product does. Told by signals, it plays the user and a busy program:
// SIGUSR1 keeps the main loop busy for four seconds; SIGUSR2 resizes the document window to
// 1234 x 777 and closes it as the title bar's close button would.

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace {

struct Probe {
  std::string out_dir;
  std::string page_script;
  std::string frame_script;
  bool main_reported = false;
  bool doc_reported = false;
  WebKitWebView* doc_view = nullptr;  // weak
};

Probe* g_probe = nullptr;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A JSON string literal of UTF-8 text.
std::string json_string(const char* text) {
  std::string out = "\"";
  for (const char* p = text ? text : ""; *p; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += *p;
    } else if (c < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += *p;
    }
  }
  return out + "\"";
}

// One JSON object per line; `json` is already JSON text.
void report(const std::string& uri, const char* key, const std::string& json) {
  std::FILE* f = std::fopen((g_probe->out_dir + "/report.jsonl").c_str(), "a");
  if (!f) return;
  std::fprintf(f, "{\"uri\":%s,\"%s\":%s}\n", json_string(uri.c_str()).c_str(), key, json.c_str());
  std::fclose(f);
}

gboolean take_screenshot(gpointer) {
  GdkWindow* root = gdk_get_default_root_window();
  const int width = gdk_window_get_width(root);
  const int height = gdk_window_get_height(root);
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, width, height);
  const std::string path = g_probe->out_dir + "/desktop.png";
  GError* error = nullptr;
  if (shot && gdk_pixbuf_save(shot, path.c_str(), "png", &error, nullptr)) {
    report("", "screenshot", json_string(path.c_str()));
  } else {
    report("", "screenshot_error", json_string(error ? error->message : "no picture of the screen"));
  }
  if (error) g_error_free(error);
  if (shot) g_object_unref(shot);
  if (g_probe->doc_view) webkit_web_view_load_uri(g_probe->doc_view, "about:blank");
  return G_SOURCE_REMOVE;
}

void on_probe_done(GObject* source, GAsyncResult* result, gpointer data) {
  gchar* uri = static_cast<gchar*>(data);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value) {
    gchar* json = jsc_value_to_json(value, 0);
    report(uri, "result", json ? json : "null");
    g_free(json);
    g_object_unref(value);
  } else {
    report(uri, "error", json_string(error ? error->message : "no answer"));
  }
  if (error) g_error_free(error);
  // The document window opens above the main window: once both have reported, the screen
  // shows both.
  bool& reported = g_strrstr(uri, "/w/") ? g_probe->doc_reported : g_probe->main_reported;
  const bool first_pair = !reported && (g_probe->doc_reported || g_probe->main_reported);
  reported = true;
  if (first_pair) g_timeout_add(1000, take_screenshot, nullptr);
  g_free(uri);
}

void on_blank_probed(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value) {
    gchar* text = jsc_value_to_string(value);
    report("about:blank", "bridge", json_string(text));
    g_free(text);
    g_object_unref(value);
  } else {
    report("about:blank", "error", json_string(error ? error->message : "no answer"));
  }
  if (error) g_error_free(error);
}

void add_frame_script(WebKitWebView* view) {
  if (g_object_get_data(G_OBJECT(view), "gui-probe")) return;
  g_object_set_data(G_OBJECT(view), "gui-probe", GINT_TO_POINTER(1));
  WebKitUserScript* script =
      webkit_user_script_new(g_probe->frame_script.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
  webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view), script);
  webkit_user_script_unref(script);
}

gboolean on_load_changed(GSignalInvocationHint*, guint n, const GValue* values, gpointer) {
  if (n < 2) return TRUE;
  auto* view = WEBKIT_WEB_VIEW(g_value_get_object(&values[0]));
  const auto event = static_cast<WebKitLoadEvent>(g_value_get_enum(&values[1]));
  if (event == WEBKIT_LOAD_STARTED) add_frame_script(view);
  if (event != WEBKIT_LOAD_FINISHED) return TRUE;
  const char* uri = webkit_web_view_get_uri(view);
  if (uri && g_strcmp0(uri, "about:blank") == 0) {
    webkit_web_view_call_async_javascript_function(view, "return typeof window.__MORVA__;", -1, nullptr, nullptr,
                                                   nullptr, nullptr, on_blank_probed, nullptr);
    return TRUE;
  }
  if (!uri || !g_str_has_prefix(uri, "app://localhost/")) return TRUE;
  if (g_strrstr(uri, "/w/") && !g_probe->doc_view) {
    g_probe->doc_view = view;
    g_object_add_weak_pointer(G_OBJECT(view), reinterpret_cast<gpointer*>(&g_probe->doc_view));
  }
  webkit_web_view_call_async_javascript_function(view, g_probe->page_script.c_str(), -1, nullptr, nullptr,
                                                 nullptr, nullptr, on_probe_done, g_strdup(uri));
  return TRUE;
}

gboolean keep_busy(gpointer) {
  g_usleep(4 * G_USEC_PER_SEC);
  report("signal", "busy", "true");
  return G_SOURCE_CONTINUE;
}

gboolean close_document(gpointer window) {
  gtk_window_close(GTK_WINDOW(window));
  return G_SOURCE_REMOVE;
}

gboolean resize_and_close_document(gpointer) {
  GtkWidget* top = g_probe->doc_view ? gtk_widget_get_toplevel(GTK_WIDGET(g_probe->doc_view)) : nullptr;
  if (!top || !GTK_IS_WINDOW(top)) {
    report("signal", "doc_closed", "false");
    return G_SOURCE_CONTINUE;
  }
  gtk_window_resize(GTK_WINDOW(top), 1234, 777);
  // Once the window has its new size.
  g_timeout_add(1000, close_document, top);
  report("signal", "doc_closed", "true");
  return G_SOURCE_CONTINUE;
}

// The security-key prompt's text, reported each time it changes (a new dialog counts as a
// change), so that a test types only once the prompt asks.
gboolean watch_prompt(gpointer) {
  static GtkWidget* shown_dialog = nullptr;
  static std::string shown_text;
  GtkWidget* dialog = nullptr;
  std::string text;
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w; w = w->next) {
    if (!GTK_IS_DIALOG(w->data) || !gtk_widget_get_visible(GTK_WIDGET(w->data))) continue;
    const char* title = gtk_window_get_title(GTK_WINDOW(w->data));
    if (!title || std::strcmp(title, "Security key") != 0) continue;
    dialog = GTK_WIDGET(w->data);
    GList* children = gtk_container_get_children(GTK_CONTAINER(gtk_dialog_get_content_area(GTK_DIALOG(dialog))));
    for (GList* c = children; c; c = c->next)
      if (GTK_IS_LABEL(c->data)) {
        text = gtk_label_get_text(GTK_LABEL(c->data));
        break;
      }
    g_list_free(children);
    break;
  }
  g_list_free(windows);
  if (dialog && (dialog != shown_dialog || text != shown_text)) report("", "prompt", json_string(text.c_str()));
  shown_dialog = dialog;
  shown_text = text;
  return G_SOURCE_CONTINUE;
}

}  // namespace

extern "C" G_MODULE_EXPORT void gtk_module_init(gint*, gchar***) {
  const char* out_dir = g_getenv("MORVA_GUI_PROBE_OUT");
  const char* scripts = g_getenv("MORVA_GUI_PROBE_SCRIPTS");
  if (!out_dir || !scripts) {
    std::fputs("[gui-probe] MORVA_GUI_PROBE_OUT and MORVA_GUI_PROBE_SCRIPTS are needed\n", stderr);
    return;
  }
  // The web processes need not try to load it.
  g_unsetenv("GTK_MODULES");
  // A test may run another page script in place of the usual one.
  const char* page = g_getenv("MORVA_GUI_PROBE_PAGE");
  g_probe = new Probe{out_dir, read_file(std::string(scripts) + "/" + (page ? page : "page_probe.js")),
                      read_file(std::string(scripts) + "/frame_probe.js")};
  g_type_class_ref(WEBKIT_TYPE_WEB_VIEW);
  g_signal_add_emission_hook(g_signal_lookup("load-changed", WEBKIT_TYPE_WEB_VIEW), 0, on_load_changed,
                             nullptr, nullptr);
  g_unix_signal_add(SIGUSR1, keep_busy, nullptr);
  g_unix_signal_add(SIGUSR2, resize_and_close_document, nullptr);
  g_timeout_add(50, watch_prompt, nullptr);
}
