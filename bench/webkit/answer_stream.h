#pragma once
// An answer body for a custom-scheme response that hands each read over at once, instead of
// on the next turn of the main loop as a memory stream does. WebKit still asks for 8 KiB a
// read whatever the stream, so this only removes the wait between reads; run.py measures
// whether that matters.

#include <gio/gio.h>
#include <webkit2/webkit2.h>

namespace morva::bench {

// A new stream over `bytes` (a reference is taken).
GInputStream* answer_stream_new(GBytes* bytes);

// The request's whole body, read at once (a new reference).
GBytes* request_body(WebKitURISchemeRequest* request);

// Finishes a custom-scheme request with `body`; with `origin`, the CORS headers that let that
// page read it. `sync_reads`: through answer_stream_new rather than a memory stream.
void answer(WebKitURISchemeRequest* request, guint status, const char* type, GBytes* body, const char* origin,
            bool sync_reads);

}  // namespace morva::bench
