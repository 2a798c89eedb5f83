#pragma once
// An answer body for a custom-scheme response that hands each read over at once, instead of
// on the next turn of the main loop as a memory stream does. WebKit still asks for 8 KiB a
// read whatever the stream, so this only removes the wait between reads; run.py measures
// whether that matters.

#include <gio/gio.h>

namespace morva::bench {

// A new stream over `bytes` (a reference is taken).
GInputStream* answer_stream_new(GBytes* bytes);

}  // namespace morva::bench
