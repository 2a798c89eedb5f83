// A GTK module run.py loads into each program it measures (GTK_MODULES), so both are watched
// the same way. On stdout: {"event":"loaded"} once the first app page has loaded. On a line
// "run" on stdin it runs the script named by MORVA_BENCH_SCRIPT (the body of an async
// function, after lines that set `wsPort` and `benchTrips`) in that page and prints {"event":"result","value":...}, or {"event":"error"} with
// the reason on stderr.

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace {

WebKitWebView* g_view = nullptr;
std::string g_script;

void print_line(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

void on_result(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  gchar* json = value ? jsc_value_to_json(value, 0) : nullptr;
  if (json) {
    print_line(std::string("{\"event\":\"result\",\"value\":") + json + "}");
  } else {
    std::fprintf(stderr, "[bench] the page bench failed: %s\n", error ? error->message : "no value");
    print_line("{\"event\":\"error\"}");
  }
  g_free(json);
  if (value) g_object_unref(value);
  if (error) g_error_free(error);
}

gboolean on_stdin(GIOChannel* channel, GIOCondition, gpointer) {
  gchar* line = nullptr;
  if (g_io_channel_read_line(channel, &line, nullptr, nullptr, nullptr) != G_IO_STATUS_NORMAL) return G_SOURCE_REMOVE;
  if (g_str_has_prefix(line, "run") && g_view)
    webkit_web_view_call_async_javascript_function(g_view, g_script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                   on_result, nullptr);
  g_free(line);
  return G_SOURCE_CONTINUE;
}

gboolean on_load_changed(GSignalInvocationHint*, guint n, const GValue* values, gpointer) {
  if (g_view || n < 2 || g_value_get_enum(&values[1]) != WEBKIT_LOAD_FINISHED) return TRUE;
  auto* view = WEBKIT_WEB_VIEW(g_value_get_object(&values[0]));
  const char* uri = webkit_web_view_get_uri(view);
  if (!uri || !g_str_has_prefix(uri, "app://localhost/")) return TRUE;
  g_view = view;
  print_line("{\"event\":\"loaded\"}");
  return TRUE;
}

}  // namespace

extern "C" G_MODULE_EXPORT void gtk_module_init(gint*, gchar***) {
  g_unsetenv("GTK_MODULES");
  if (const char* path = g_getenv("MORVA_BENCH_SCRIPT")) {
    gchar* text = nullptr;
    // The websocket test server's port, when run.py started one.
    const char* port = g_getenv("MORVA_BENCH_WS_PORT");
    g_script = std::string("const wsPort = ") + (port ? port : "null") + ";\n";
    // run.py --profile: the round trip alone, this many times.
    const char* trips = g_getenv("MORVA_BENCH_TRIPS");
    g_script += std::string("const benchTrips = ") + (trips ? std::to_string(std::atoi(trips)) : "0") + ";\n";
    if (g_file_get_contents(path, &text, nullptr, nullptr)) g_script += text;
    g_free(text);
  }
  g_type_class_ref(WEBKIT_TYPE_WEB_VIEW);
  g_signal_add_emission_hook(g_signal_lookup("load-changed", WEBKIT_TYPE_WEB_VIEW), 0, on_load_changed, nullptr,
                             nullptr);
  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_add_watch(in, GIOCondition(G_IO_IN | G_IO_HUP), on_stdin, nullptr);
  g_io_channel_unref(in);
}
