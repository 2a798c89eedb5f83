#pragma once
// The floor of a websocket round trip in a WebKitGTK program (webkit_floor, see floor.cpp).

#include <webkit2/webkit2.h>

namespace morva::bench {

// Registers the "floor" scheme on `context` and marks `view`'s pages (window.__BENCH_FLOOR__).
void install_floor(WebKitWebContext* context, WebKitWebView* view);

}  // namespace morva::bench
