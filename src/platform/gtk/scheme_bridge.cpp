/*
 * Serves the "app" and "ipc" URI schemes: each WebKit request becomes a framework call, and the
 * framework's response becomes a WebKit one. Both handlers wrap the request in a shared
 * PendingRequest, read its headers, body and window label at once, and give the App a callback
 * that holds the wrapper. That callback may come later and from another thread; answer() moves the
 * work to the main thread, where finish() builds the response. Early errors take the same route.
 */
#include "platform/gtk/scheme_bridge.h"

#include <atomic>
#include <cstdio>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/gtk/gobject_ptr.h"
#include "platform/gtk/main_loop.h"
#include "platform/gtk/native_window.h"
#include "platform/gtk/stream_read.h"

namespace morva::gtk {

namespace {

using framework::App;
using framework::Bytes;
using framework::Headers;
using framework::InvokeResponse;

using SharedRequest = std::shared_ptr<WebKitURISchemeRequest>;
using Answer = std::function<void(WebKitURISchemeRequest*)>;

// An answer that came after the loop ended: WebKit may let go of the request only on the main
// thread, which runs no more, so it is kept until the process ends.
void keep_to_the_end(SharedRequest request) {
  // Neither object is ever deleted: destroying the list at exit would release the requests, and a
  // late caller must still find a live mutex.
  static auto* const mu = new std::mutex;
  static auto* const kept = new std::vector<SharedRequest>;
  std::lock_guard lock(*mu);
  kept->push_back(std::move(request));
}

// Answers one request exactly once, from any thread: WebKit is only touched on the main
// thread. A request that nobody answered fails when the last holder lets go, so the page is
// never left waiting.
class PendingRequest {
 public:
  // The one reference taken here passes to the shared_ptr, whose copies share it and unref the
  // request when the last is gone.
  explicit PendingRequest(WebKitURISchemeRequest* request)
      : request_(retain(request).release(), GObjectUnref{}) {}
  // Goes through answer(), so it does nothing for a request that already has its answer.
  ~PendingRequest() {
    answer([](WebKitURISchemeRequest* r) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "the request was not answered");
      webkit_uri_scheme_request_finish_error(r, error);
      g_error_free(error);
    });
  }
  PendingRequest(const PendingRequest&) = delete;
  PendingRequest& operator=(const PendingRequest&) = delete;

  void answer(Answer how) {
    // The exchange lets the first caller win even when two threads race; later answers are dropped
    // silently.
    if (answered_.exchange(true)) return;
    // The task holds its own share of the request, as this object may be gone before it runs. If
    // the task is not taken, the copy kept here stops the last reference from being dropped on
    // this thread.
    if (!run_on_main([request = request_, how = std::move(how)] { how(request.get()); })) keep_to_the_end(request_);
  }

 private:
  SharedRequest request_;
  std::atomic<bool> answered_{false};
};

// Accepts tab and 0x20 to 0x7E, and also an empty value. Line breaks fail, so a value cannot begin
// another header, and so does "é", whose UTF-8 bytes are 0xC3 0xA9.
bool ascii_value(std::string_view s) {
  for (unsigned char c : s) {
    if ((c < 0x20 && c != '\t') || c > 0x7E) return false;
  }
  return true;
}

// Checks a header name: "X-Id" passes, while "X Id", "X:Id" and an empty name fail.
bool token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= 0x20 || c > 0x7E || c == ':') return false;
  }
  return true;
}

Headers request_headers(WebKitURISchemeRequest* request) {
  Headers out;
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  if (!headers) return out;
  SoupMessageHeadersIter it;
  soup_message_headers_iter_init(&it, headers);
  const char* name = nullptr;
  const char* value = nullptr;
  while (soup_message_headers_iter_next(&it, &name, &value)) out.add(name, value);
  return out;
}

// The length the engine declared for the body, if any.
std::optional<std::size_t> content_length(WebKitURISchemeRequest* request) {
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  // The encoding is checked first because libsoup reports a length of 0 when none was declared,
  // which would make such a body look empty.
  if (!headers || soup_message_headers_get_encoding(headers) != SOUP_ENCODING_CONTENT_LENGTH) return std::nullopt;
  const goffset length = soup_message_headers_get_content_length(headers);
  if (length < 0) return std::nullopt;
  return static_cast<std::size_t>(length);
}

// Sized from Content-Length, else from the stream when it can tell. WebKitGTK 4.1 hands a
// fetch body over with neither, so that body grows as it is read.
Result<Bytes> request_body(WebKitURISchemeRequest* request) {
  auto stream = adopt(webkit_uri_scheme_request_get_http_body(request));
  // No stream means a request without a body, which is an empty result and not an error.
  if (!stream) return Bytes{};
  // The body is already in memory (or in a file of a Blob), so reading here does not wait on
  // the network.
  std::optional<std::size_t> length = content_length(request);
  if (!length) length = MORVA_TRY(remaining_length(stream.get()));
  return read_all(stream.get(), length);
}

// An empty string stands for "no known window": the ipc handler rejects it, while the app handler
// passes it on.
std::string window_label(WebKitURISchemeRequest* request) {
  const GtkNativeWindow* window = GtkNativeWindow::owner_of(webkit_uri_scheme_request_get_web_view(request));
  return window ? window->label() : std::string();
}

std::string method_of(WebKitURISchemeRequest* request) {
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  return method ? method : "GET";
}

// Touches WebKit, so it must run on the main thread; here it is only called from functions given
// to answer().
void finish(WebKitURISchemeRequest* request, int status, const Headers& headers, Bytes body) {
  // Read before the move below, after which `body` no longer has its size.
  const gsize size = body.size();
  // The vector moves to the heap and the GBytes points into it without copying. Its free function
  // deletes the vector once the last reference, by then the stream's, is gone.
  auto* owned = new Bytes(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(owned->data(), size,
                                             [](gpointer p) { delete static_cast<Bytes*>(p); }, owned);
  auto stream = adopt(g_memory_input_stream_new_from_bytes(bytes));
  g_bytes_unref(bytes);
  auto response = adopt(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(status), nullptr);
  // The engine takes the MIME type from the separate setter, not from the header set, so
  // Content-Type goes to both.
  if (const auto type = headers.get("content-type"); type && ascii_value(*type))
    webkit_uri_scheme_response_set_content_type(response.get(), std::string(*type).c_str());
  SoupMessageHeaders* out = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : headers.entries()) {
    // A header that fails the checks is left out with a log line, and the response still goes out
    // with the rest.
    if (token(name) && ascii_value(value)) {
      soup_message_headers_append(out, name.c_str(), value.c_str());
    } else {
      std::fprintf(stderr, "[scheme] left out the response header %s: it is not plain ASCII\n",
                   token(name) ? name.c_str() : "(unprintable)");
    }
  }
  webkit_uri_scheme_response_set_http_headers(response.get(), out);  // takes `out`
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// --- app ----------------------------------------------------------------------------------

void on_app_request(WebKitURISchemeRequest* request, gpointer data) {
  App& app = *static_cast<App*>(data);
  // From here each way out leads to an answer: a return without one drops the last holder, and the
  // destructor fails the request.
  auto pending = std::make_shared<PendingRequest>(request);
  auto body = request_body(request);
  // A body that cannot be read is answered with 400 and the error text; the App never sees the
  // request.
  if (!body) {
    pending->answer([text = body.error().text](WebKitURISchemeRequest* r) {
      finish(r, 400, Headers{{"Content-Type", "text/plain; charset=utf-8"}}, bytes_of(text));
    });
    return;
  }
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  framework::SchemeRequest scheme_request{
      .method = method_of(request),
      .url = uri ? uri : "",
      .headers = request_headers(request),
      .body = std::move(*body),
      .window = window_label(request),
  };
  // The callback's copy of `pending` keeps the request open after this handler returns. If the App
  // drops the callback uncalled, the request fails; if it calls twice, the second response is
  // ignored.
  app.handle_scheme("app", std::move(scheme_request), [pending](framework::SchemeResponse response) {
    pending->answer([response = std::move(response)](WebKitURISchemeRequest* r) mutable {
      finish(r, response.status, response.headers, std::move(response.body));
    });
  });
}

// --- ipc ----------------------------------------------------------------------------------

constexpr std::string_view kJson = "application/json";
constexpr std::string_view kOctets = "application/octet-stream";

// The page's origin is told back so its fetch may read the answer.
Headers ipc_headers(const std::string& origin, std::string_view content_type) {
  Headers h{{"Access-Control-Allow-Origin", origin}, {"Cache-Control", "no-store"}};
  // The preflight answer has no body and passes an empty type, so it gets no Content-Type.
  if (!content_type.empty()) h.add("Content-Type", std::string(content_type));
  return h;
}

void reply(const std::shared_ptr<PendingRequest>& pending, const std::string& origin, int status,
           std::string_view content_type, Bytes body) {
  // `content_type` is captured as a view and read later on the main thread, so it must outlive
  // this call; callers pass the constants above.
  pending->answer([origin, status, content_type, body = std::move(body)](WebKitURISchemeRequest* r) mutable {
    finish(r, status, ipc_headers(origin, content_type), std::move(body));
  });
}

// The text goes out as a JSON string with status 400, the same form as a command's own rejection,
// so the page can read both alike.
void reject(const std::shared_ptr<PendingRequest>& pending, const std::string& origin, std::string_view text) {
  reply(pending, origin, 400, kJson, bytes_of(dump_json(Json(std::string(text)))));
}

// Takes the command from the path: "/open%20file" gives "open file".
Result<std::string> command_of(WebKitURISchemeRequest* request) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::string_view p = path ? path : "";
  if (p.starts_with('/')) p.remove_prefix(1);
  GCharPtr decoded(g_uri_unescape_string(std::string(p).c_str(), nullptr));
  // Unescaping gives null for a broken escape or "%00", "/%FF" decodes but is not UTF-8, and "/"
  // leaves an empty name; all of them fail here.
  if (!decoded || !g_utf8_validate(decoded.get(), -1, nullptr) || *decoded == '\0')
    return fail("the call names no valid command");
  return std::string(decoded.get());
}

void on_ipc_request(WebKitURISchemeRequest* request, gpointer data) {
  App& app = *static_cast<App*>(data);
  auto pending = std::make_shared<PendingRequest>(request);
  Headers headers = request_headers(request);
  // Copied into a string of its own, because `headers` is moved into the call below while the
  // replies still need the origin.
  const std::string origin(headers.get("origin").value_or("null"));
  const std::string method = method_of(request);

  // The browser engine's CORS preflight, answered here without the App or a window check. The page
  // may reuse the answer for 600 seconds.
  if (method == "OPTIONS") {
    Headers h = ipc_headers(origin, "");
    h.add("Access-Control-Allow-Methods", "POST");
    h.add("Access-Control-Allow-Headers", "*");
    h.add("Access-Control-Max-Age", "600");
    pending->answer([h = std::move(h)](WebKitURISchemeRequest* r) { finish(r, 204, h, {}); });
    return;
  }
  if (method != "POST") return reject(pending, origin, "page calls are POST requests");

  const std::string label = window_label(request);
  // Checked before the body is read, so a call from no known window costs no read.
  if (label.empty()) return reject(pending, origin, "the call came from no known window");
  auto cmd = command_of(request);
  if (!cmd) return reject(pending, origin, cmd.error().text);
  auto body = request_body(request);
  if (!body) return reject(pending, origin, body.error().text);

  framework::PageCall call{
      .cmd = *cmd,
      .headers = std::move(headers),
      .body = std::move(*body),
      .window = label,
      .webview = label,
      .origin = origin,
  };

  // Holds `pending` and a copy of the origin, since the response may come after this handler has
  // returned. Json and Reject send the same kind of body; the page tells them apart by the status,
  // 200 or 400.
  framework::Responder responder(*cmd, [pending, origin](InvokeResponse response) {
    switch (response.kind) {
      case InvokeResponse::Kind::Json:
        return reply(pending, origin, 200, kJson, bytes_of(dump_json(response.json)));
      case InvokeResponse::Kind::Bytes:
        return reply(pending, origin, 200, kOctets, std::move(response.bytes));
      case InvokeResponse::Kind::Reject:
        return reply(pending, origin, 400, kJson, bytes_of(dump_json(response.json)));
    }
  });
  app.handle_invoke(std::move(call), std::move(responder));
}

}  // namespace

// The App is registered as a bare pointer with no destroy function, so it must outlive the
// context's use of these schemes.
void register_schemes(WebKitWebContext* context, App& app) {
  webkit_web_context_register_uri_scheme(context, "app", on_app_request, &app, nullptr);
  webkit_web_context_register_uri_scheme(context, "ipc", on_ipc_request, &app, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  for (const char* scheme : {"app", "ipc"}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    // A page on "app" that calls "ipc" makes a cross-origin request, which the engine allows only
    // to schemes registered for CORS.
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }
}

}  // namespace morva::gtk
