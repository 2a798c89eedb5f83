// The least a WebKitGTK program can do to carry a page's websocket traffic through native code,
// with no product code: the page sends with a fetch to the "floor" scheme, the program writes
// the text on its own websocket (libsoup, on the main loop), and each frame that arrives goes
// to the page with one webkit_web_view_evaluate_javascript. All of it on the main thread, so
// the desktop client's link is measured against the cost of the bridge itself (run.py --ws).
//
//   floor://localhost/open  connects to wss://127.0.0.1:$MORVA_BENCH_WS_PORT (its certificate
//                           is not judged) and answers once the link is up
//   floor://localhost/send  the body as one text frame
// Frames reach the page as window.__floorDeliver(binary, data), binary data in Base64.

#include "floor.h"

#include <string>

#include "answer_stream.h"

namespace morva::bench {
namespace {

WebKitWebView* g_view = nullptr;
SoupSession* g_session = nullptr;
SoupWebsocketConnection* g_ws = nullptr;

void finish(WebKitURISchemeRequest* request, guint status) {
  SoupMessageHeaders* in = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin = in ? soup_message_headers_get_one(in, "Origin") : nullptr;
  GBytes* empty = g_bytes_new_static("", 0);
  answer(request, status, "text/plain", empty, origin ? origin : "null", false);
  g_bytes_unref(empty);
}

// A JSON string literal of `text`.
void append_literal(std::string& out, const char* text, gsize size) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (gsize i = 0; i < size; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

void on_message(SoupWebsocketConnection*, gint type, GBytes* message, gpointer) {
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(message, &size));
  std::string script = "window.__floorDeliver(";
  if (type == SOUP_WEBSOCKET_DATA_TEXT) {
    script += "false,";
    append_literal(script, data, size);
  } else {
    gchar* base64 = g_base64_encode(reinterpret_cast<const guchar*>(data), size);
    script += "true,\"";
    script += base64;
    script += '"';
    g_free(base64);
  }
  script += ");";
  webkit_web_view_evaluate_javascript(g_view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

gboolean accept_any(SoupMessage*, GTlsCertificate*, GTlsCertificateFlags, gpointer) { return TRUE; }

void on_connected(GObject* source, GAsyncResult* result, gpointer data) {
  auto* request = static_cast<WebKitURISchemeRequest*>(data);
  GError* error = nullptr;
  g_ws = soup_session_websocket_connect_finish(SOUP_SESSION(source), result, &error);
  if (g_ws) {
    soup_websocket_connection_set_max_incoming_payload_size(g_ws, 16u << 20);
    g_signal_connect(g_ws, "message", G_CALLBACK(on_message), nullptr);
  } else {
    g_printerr("[floor] cannot connect: %s\n", error ? error->message : "?");
    if (error) g_error_free(error);
  }
  finish(request, g_ws ? 200 : 502);
  g_object_unref(request);
}

void on_floor(WebKitURISchemeRequest* request, gpointer) {
  const std::string path = webkit_uri_scheme_request_get_path(request);
  if (g_strcmp0(webkit_uri_scheme_request_get_http_method(request), "OPTIONS") == 0) return finish(request, 204);
  if (path == "/open") {
    const char* port = g_getenv("MORVA_BENCH_WS_PORT");
    if (!port || g_ws) return finish(request, 409);
    const std::string url = std::string("wss://127.0.0.1:") + port + "/ws?pq_sid=bench";
    SoupMessage* message = soup_message_new("GET", url.c_str());
    g_signal_connect(message, "accept-certificate", G_CALLBACK(accept_any), nullptr);
    soup_session_websocket_connect_async(g_session, message, nullptr, nullptr, G_PRIORITY_DEFAULT, nullptr,
                                         on_connected, g_object_ref(request));
    g_object_unref(message);
    return;
  }
  if (path == "/send" && g_ws) {
    GBytes* body = request_body(request);
    gsize size = 0;
    const char* text = static_cast<const char*>(g_bytes_get_data(body, &size));
    const std::string copy(text ? text : "", size);  // NUL-terminated for libsoup
    soup_websocket_connection_send_text(g_ws, copy.c_str());
    g_bytes_unref(body);
    return finish(request, 200);
  }
  finish(request, 404);
}

}  // namespace

void install_floor(WebKitWebContext* context, WebKitWebView* view) {
  g_view = view;
  g_session = soup_session_new();
  webkit_web_context_register_uri_scheme(context, "floor", on_floor, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "floor");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "floor");
  WebKitUserScript* mark =
      webkit_user_script_new("window.__BENCH_FLOOR__ = true;", WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view), mark);
  webkit_user_script_unref(mark);
}

}  // namespace morva::bench
