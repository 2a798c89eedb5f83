/*
 * Gives a page its calls to the native side and its event listeners, and builds the script text
 * that carries events back to it. A call becomes a POST, and its JSON or binary answer settles a
 * promise: returned on success, thrown otherwise. Events arrive singly or as a flat list of pairs,
 * and both routes end at the handlers one map keeps by name. Delivery walks a copy of the handler
 * set, so a handler may remove itself, and an exception from one is logged without stopping the
 * rest.
 */
#include "platform/gtk/page_bridge.h"

#include <string>

#include "base/json_text.h"
#include "framework/access.h"

namespace morva::gtk {

namespace {

// Calls travel as POSTs to ipc://localhost/<command>; the native side learns the window and
// the origin from the request itself, so nothing here names them. The references are taken
// before the page's own scripts run, so a page that replaces fetch or JSON later does not
// change how calls are made.
constexpr std::string_view kBridge = R"js((() => {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, '__MORVA__')) return;
  const send = window.fetch.bind(window);
  const HeadersOf = window.Headers;
  const toJson = JSON.stringify;
  const isView = ArrayBuffer.isView;
  const encode = encodeURIComponent;
  const listeners = new Map();

  function invoke(cmd, argsOrBytes = {}, { headers = {} } = {}) {
    const h = new HeadersOf(headers);
    let body;
    if (argsOrBytes instanceof ArrayBuffer || isView(argsOrBytes)) {
      body = argsOrBytes;
      h.set('Content-Type', 'application/octet-stream');
    } else {
      body = toJson(argsOrBytes === undefined ? {} : argsOrBytes);
      h.set('Content-Type', 'application/json');
    }
    return send('ipc://localhost/' + encode(String(cmd)), { method: 'POST', body, headers: h })
      .then(async (res) => {
        const type = res.headers.get('Content-Type') || '';
        const value = type.startsWith('application/json') ? await res.json() : await res.arrayBuffer();
        if (!res.ok) throw value;
        return value;
      });
  }

  function unlisten(name, handler) {
    const set = listeners.get(name);
    if (!set) return;
    set.delete(handler);
    if (set.size === 0) listeners.delete(name);
  }

  function listen(name, handler) {
    if (typeof handler !== 'function') throw new TypeError('listen: the handler must be a function');
    let set = listeners.get(name);
    if (!set) listeners.set(name, (set = new Set()));
    set.add(handler);
    return () => unlisten(name, handler);
  }

  function deliver(name, payload) {
    const set = listeners.get(name);
    if (!set) return;
    for (const handler of [...set]) {
      try {
        handler(payload, name);
      } catch (e) {
        console.error(e);
      }
    }
  }

  // A batch from the native side: name, payload, name, payload ...
  function deliverAll(list) {
    for (let i = 0; i + 1 < list.length; i += 2) deliver(list[i], list[i + 1]);
  }

  Object.defineProperty(window, '__MORVA__', {
    value: Object.freeze({ invoke, listen, unlisten, __deliver: deliver, __deliverAll: deliverAll }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
)js";

}  // namespace

std::string_view bridge_script() { return kBridge; }

const char* const* app_pages() {
  // Must come before the list, which keeps a pointer into this string. Both are built on the first
  // call and last until the program exits, so callers need not copy them.
  static const std::string pattern = std::string(framework::kAppOrigin) + "/*";
  static const char* const list[] = {pattern.c_str(), nullptr};
  return list;
}

std::string script_literal(const OrderedJson& value) {
  const std::string text = dump_json(value);
  std::string out;
  // A lower bound: each separator grows from three bytes to six.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9 in UTF-8.
    if (static_cast<unsigned char>(text[i]) == 0xE2 && i + 2 < text.size() &&
        static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
         static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      // JSON holds these characters only inside strings, where the escape stands for the same
      // character.
      out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      // Together with the loop's own step this passes all three bytes. Another character starting
      // with E2, such as the euro sign (E2 82 AC), is copied unchanged.
      i += 2;
      continue;
    }
    out += text[i];
  }
  return out;
}

std::string event_script(std::string_view name, const OrderedJson& payload) {
  // The guard makes the script do nothing in a page without the bridge. Name "tick" with payload 1
  // ends in __deliver("tick",1);
  return "window.__MORVA__&&window.__MORVA__.__deliver(" + script_literal(OrderedJson(std::string(name))) +
         "," + script_literal(payload) + ");";
}

std::string event_items(std::span<const framework::RawEvent> events) {
  std::size_t size = 0;
  for (const auto& e : events) size += e.name.size() + e.payload.size() + 8;
  std::string out;
  out.reserve(size);
  for (const auto& e : events) {
    // No events give an empty string; joining that to another batch would leave a hole that shifts
    // the pairs.
    if (!out.empty()) out += ',';
    json_text::append_string(out, e.name);
    out += ',';
    // Inserted unparsed, so it must be exactly one JSON value: 1,2 would shift every later pair.
    out += e.payload;
  }
  return out;
}

}  // namespace morva::gtk
