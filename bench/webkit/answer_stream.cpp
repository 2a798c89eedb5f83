/*
 * Serves a block of bytes as a GInputStream whose async reads normally finish inside the read
 * call, and builds scheme answers on it or on a memory stream. Sync and async reads share one copy
 * step that advances the offset, so both continue from the same position. The async path stores
 * the byte count in a GTask, which the caller's callback hands to the finish function; a nesting
 * counter decides whether that callback runs at once or from the main loop.
 */
#include "answer_stream.h"

#include <cstring>

#include <webkit2/webkit2.h>

namespace {

// Answering inside the caller's own read_async nests one call per read; past this depth the
// next answer waits for the main loop, so the stack stays small.
constexpr int kMaxNesting = 32;

struct AnswerStream {
  // Must stay first: the casts between GInputStream and AnswerStream rely on both starting at the
  // same address.
  GInputStream parent;
  GBytes* bytes;
  gsize offset;
  int nesting;
};
struct AnswerStreamClass {
  GInputStreamClass parent;
};

G_DEFINE_TYPE(AnswerStream, answer_stream, G_TYPE_INPUT_STREAM)

gsize copy_out(AnswerStream* self, void* buffer, gsize count) {
  gsize size = 0;
  const auto* data = static_cast<const guint8*>(g_bytes_get_data(self->bytes, &size));
  // Clamped to what is left: with 20000 bytes and reads of 8192 the copies are 8192, 8192, 3616,
  // then 0, which a GInputStream caller takes as the end.
  const gsize n = MIN(count, size - self->offset);
  std::memcpy(buffer, data + self->offset, n);
  self->offset += n;
  return n;
}

gssize read_sync(GInputStream* stream, void* buffer, gsize count, GCancellable*, GError**) {
  return static_cast<gssize>(copy_out(reinterpret_cast<AnswerStream*>(stream), buffer, count));
}

struct Later {
  GTask* task;
  GAsyncReadyCallback callback;
  gpointer data;
};

void read_async(GInputStream* stream, void* buffer, gsize count, int, GCancellable* cancellable,
                GAsyncReadyCallback callback, gpointer data) {
  auto* self = reinterpret_cast<AnswerStream*>(stream);
  // The task only carries the result; the callback is called here, not by the task.
  GTask* task = g_task_new(stream, cancellable, nullptr, nullptr);
  g_task_return_int(task, static_cast<gssize>(copy_out(self, buffer, count)));
  // A callback that asks for its next read at once re-enters this function: nested reads 1 to 32
  // see nesting 0 to 31 and are answered here, the 33rd sees 32 and goes to the idle source below.
  if (self->nesting < kMaxNesting) {
    ++self->nesting;
    callback(G_OBJECT(stream), G_ASYNC_RESULT(task), data);
    // The task holds a reference to the stream, so self is still valid after the callback; release
    // the task only after this decrement.
    --self->nesting;
    g_object_unref(task);
    return;
  }
  g_idle_add_full(G_PRIORITY_DEFAULT, [](gpointer p) -> gboolean {
    auto* later = static_cast<Later*>(p);
    later->callback(G_OBJECT(g_task_get_source_object(later->task)), G_ASYNC_RESULT(later->task), later->data);
    g_object_unref(later->task);
    delete later;
    return G_SOURCE_REMOVE;
  }, new Later{task, callback, data}, nullptr);
}

gssize read_finish(GInputStream*, GAsyncResult* result, GError** error) {
  return g_task_propagate_int(G_TASK(result), error);
}

void finalize(GObject* object) {
  g_bytes_unref(reinterpret_cast<AnswerStream*>(object)->bytes);
  G_OBJECT_CLASS(answer_stream_parent_class)->finalize(object);
}

void answer_stream_class_init(AnswerStreamClass* klass) {
  auto* input = G_INPUT_STREAM_CLASS(klass);
  input->read_fn = read_sync;
  input->read_async = read_async;
  input->read_finish = read_finish;
  G_OBJECT_CLASS(klass)->finalize = finalize;
}

// GObject zero-fills a new instance, so offset and nesting start at 0.
void answer_stream_init(AnswerStream*) {}

}  // namespace

namespace morva::bench {

GInputStream* answer_stream_new(GBytes* bytes) {
  auto* stream = static_cast<AnswerStream*>(g_object_new(answer_stream_get_type(), nullptr));
  stream->bytes = g_bytes_ref(bytes);
  return G_INPUT_STREAM(stream);
}

GBytes* request_body(WebKitURISchemeRequest* request) {
  GByteArray* body = g_byte_array_new();
  if (GInputStream* stream = webkit_uri_scheme_request_get_http_body(request)) {
    guint8 chunk[64 * 1024];
    gssize n = 0;
    // Ends on 0 (end of stream) or a negative result (read error); either way the bytes gathered
    // so far are returned.
    while ((n = g_input_stream_read(stream, chunk, sizeof chunk, nullptr, nullptr)) > 0)
      g_byte_array_append(body, chunk, static_cast<guint>(n));
    g_object_unref(stream);
  }
  return g_byte_array_free_to_bytes(body);
}

void answer(WebKitURISchemeRequest* request, guint status, const char* type, GBytes* body,
            const char* origin, bool sync_reads) {
  GInputStream* stream =
      sync_reads ? answer_stream_new(body) : g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
  webkit_uri_scheme_response_set_status(response, status, nullptr);
  if (type) webkit_uri_scheme_response_set_content_type(response, type);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (origin) {
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", origin);
    soup_message_headers_append(headers, "Access-Control-Allow-Methods", "POST");
    soup_message_headers_append(headers, "Access-Control-Allow-Headers", "*");
    soup_message_headers_append(headers, "Access-Control-Max-Age", "600");
  }
  if (type) soup_message_headers_append(headers, "Content-Type", type);
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

}  // namespace morva::bench
