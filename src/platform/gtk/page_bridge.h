#pragma once
// The page side of the bridge: the script every window runs first, and the script that hands
// an event to it.

#include <span>
#include <string>
#include <string_view>

#include "framework/json.h"
#include "framework/platform.h"

namespace morva::gtk {

// Defines `window.__MORVA__` in the top frame: invoke(cmd, argsOrBytes, {headers}) answers
// with the JSON value or an ArrayBuffer; listen(name, handler) calls handler(payload, name) and
// returns a function that stops it; unlisten(name, handler).
std::string_view bridge_script();

// The pages the bridge and the plugins' page scripts are given to, as WebKit's URL patterns
// (a null-terminated list): the application's own, never another page a window comes to show.
const char* const* app_pages();

// A script that delivers event `name` with `payload` to the page's listeners.
std::string event_script(std::string_view name, const OrderedJson& payload);

// Events as the items of the array a batch script hands the page: "name",payload,... (their
// payloads are JSON text already). Items of several batches join with a comma.
std::string event_items(std::span<const framework::RawEvent> events);
// What a batch script puts around the items.
inline constexpr std::string_view kBatchScriptStart = "window.__MORVA__&&window.__MORVA__.__deliverAll([";
inline constexpr std::string_view kBatchScriptEnd = "]);";

// JSON text that is also a valid script literal: U+2028 and U+2029 end lines in older script
// grammars, so they are escaped.
std::string script_literal(const OrderedJson& value);

}  // namespace morva::gtk
