// The least a WebKitGTK program does to show the stand-in front end: one GtkWindow, one web
// view with the sandbox on, the page's files served from the source tree by an "app" scheme,
// and a "bare" scheme that answers a POST with its own body, or on "/down" with a prepared
// 16 MiB answer framed as the page bridge frames a cloud answer. The desktop client is
// measured against it (run.py). Built with floor.cpp it is also the websocket floor program,
// webkit_floor.
//
//   webkit_minimal ASSETS_DIR [PATH]

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "answer_stream.h"
#include "floor.h"

namespace {

using morva::bench::answer;

std::string g_assets;

const char* mime_type(std::string_view path) {
  static constexpr std::pair<std::string_view, const char*> kTypes[] = {
      {".html", "text/html"}, {".js", "text/javascript"}, {".mjs", "text/javascript"},
      {".css", "text/css"}, {".svg", "image/svg+xml"}, {".png", "image/png"},
      {".ico", "image/x-icon"}, {".wasm", "application/wasm"}, {".woff", "font/woff"},
      {".json", "application/json"}, {".webmanifest", "application/manifest+json"},
  };
  for (const auto& [ext, type] : kTypes)
    if (path.ends_with(ext)) return type;
  return "application/octet-stream";
}

void on_app(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.ends_with('/')) path += "index.html";
  gchar* contents = nullptr;
  gsize size = 0;
  if (!g_file_get_contents((g_assets + path).c_str(), &contents, &size, nullptr)) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GBytes* body = g_bytes_new_take(contents, size);
  answer(request, 200, mime_type(path), body, nullptr, false);
  g_bytes_unref(body);
}

// The frame the bridge answers for a 16 MiB download of the bench's server: the 4-byte length,
// the meta text, then the server's bytes (bench_cloud.cpp). Built once: the floor of answering it.
GBytes* down_answer() {
  static GBytes* const bytes = [] {
    static constexpr std::string_view kMeta = R"({"content_type":"application/octet-stream","status":200})";
    constexpr std::size_t kBig = 16u << 20;
    auto* frame = static_cast<guint8*>(g_malloc(4 + kMeta.size() + kBig));
    frame[0] = frame[1] = frame[2] = 0;
    frame[3] = static_cast<guint8>(kMeta.size());
    std::memcpy(frame + 4, kMeta.data(), kMeta.size());
    guint8* body = frame + 4 + kMeta.size();
    for (std::size_t i = 0; i < kBig; ++i) body[i] = static_cast<guint8>((i * 2654435761u) >> 24);
    return g_bytes_new_take(frame, 4 + kMeta.size() + kBig);
  }();
  return bytes;
}

// Echoes the body; "/down" answers down_answer(); "/sync" answers through the stream that hands each read over at once.
void on_bare(WebKitURISchemeRequest* request, gpointer) {
  SoupMessageHeaders* in = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin = in ? soup_message_headers_get_one(in, "Origin") : nullptr;
  const char* type = in ? soup_message_headers_get_one(in, "Content-Type") : nullptr;
  const bool sync_reads = g_str_has_prefix(webkit_uri_scheme_request_get_path(request), "/sync");
  if (g_strcmp0(webkit_uri_scheme_request_get_http_method(request), "OPTIONS") == 0) {
    GBytes* empty = g_bytes_new_static("", 0);
    answer(request, 204, nullptr, empty, origin ? origin : "null", false);
    g_bytes_unref(empty);
    return;
  }
  if (g_str_has_prefix(webkit_uri_scheme_request_get_path(request), "/down")) {
    answer(request, 200, "application/octet-stream", down_answer(), origin ? origin : "null", false);
    return;
  }
  GBytes* bytes = morva::bench::request_body(request);
  answer(request, 200, type ? type : "application/octet-stream", bytes, origin ? origin : "null", sync_reads);
  g_bytes_unref(bytes);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc < 2) {
    std::fputs("usage: webkit_minimal ASSETS_DIR [PATH]\n", stderr);
    return 2;
  }
  g_assets = argv[1];
  const std::string start = std::string("app://localhost") + (argc > 2 ? argv[2] : "/channel/");

  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_set_sandbox_enabled(context, TRUE);
  webkit_web_context_register_uri_scheme(context, "app", on_app, nullptr, nullptr);
  webkit_web_context_register_uri_scheme(context, "bare", on_bare, nullptr, nullptr);
  // The websocket bench's server has a certificate of the test CA, which this program does not
  // know: the anchor does not judge it.
  if (g_getenv("MORVA_BENCH_WS_PORT"))
    webkit_website_data_manager_set_tls_errors_policy(webkit_web_context_get_website_data_manager(context),
                                                      WEBKIT_TLS_ERRORS_POLICY_IGNORE);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  for (const char* scheme : {"app", "bare"}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  GtkWidget* view = webkit_web_view_new_with_context(context);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
#ifdef MORVA_BENCH_FLOOR
  morva::bench::install_floor(context, WEBKIT_WEB_VIEW(view));
#endif
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), start.c_str());
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
