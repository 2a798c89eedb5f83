/*
 * Answers the framework's built-in page calls through one table that pairs each name with a plain
 * function. A handler reads its arguments with `arg` or `event_arg`, which reject the call
 * themselves when something is wrong, then acts on the App, the calling window or a plugin's state
 * and resolves with the outcome. Failures from those calls go back to the page as their text.
 * Apart from the listener counter, the handlers keep no state of their own here.
 */
#include "framework/core_commands.h"

#include <array>
#include <atomic>
#include <functional>

#include "framework/app.h"
#include "framework/args.h"

namespace morva::framework {

namespace {

// Event names the page may use: letters, digits and "-", "/", ":", "_".
bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  // The bytes are read as unsigned because `isalnum` is undefined for negative values, which a
  // plain char can give for non-ASCII text. "chat:new/1" passes; "chat new" fails on its space.
  for (unsigned char c : name)
    if (!std::isalnum(c) && c != '-' && c != '/' && c != ':' && c != '_') return false;
  return true;
}

// An empty result means the call has already been rejected, so the caller just returns. T may be a
// pointer into the call's payload, as in `notify`, and is then good only while the call lives.
template <class T>
std::optional<T> arg(const InvokeRequest& call, std::string_view key, const Responder& r) {
  auto v = args::required<T>(call, key);
  if (!v) {
    r.reject(v.error());
    return std::nullopt;
  }
  return std::move(*v);
}

std::optional<std::string> event_arg(const InvokeRequest& call, const Responder& r) {
  auto name = arg<std::string>(call, "event", r);
  if (name && !valid_event_name(*name)) {
    r.reject("invalid args `event` for command `" + call.cmd +
             "`: Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
    return std::nullopt;
  }
  return name;
}

// Gives a reference into the call, or to a shared null when the payload is raw bytes, is not an
// object or has no "payload" key. An event without a payload is therefore sent with null.
const Json& payload_arg(const InvokeRequest& call) {
  static const Json none;
  const Json* p = call.json();
  if (!p || !p->is_object()) return none;
  auto it = p->find("payload");
  return it == p->end() ? none : *it;
}

// One counter for all windows, atomic so that concurrent calls cannot draw the same id. The first
// id is 1.
std::atomic<std::uint32_t> next_listener{1};

void listen(App&, const InvokeRequest& call, const Responder& r) {
  if (event_arg(call, r)) r.resolve(next_listener++);
}

// Checks both arguments and answers null; no listener is looked up, so an id that was never handed
// out is accepted too.
void unlisten(App&, const InvokeRequest& call, const Responder& r) {
  if (!event_arg(call, r)) return;
  if (arg<std::uint32_t>(call, "eventId", r)) r.resolve(nullptr);
}

void emit(App& app, const InvokeRequest& call, const Responder& r) {
  auto name = event_arg(call, r);
  if (!name) return;
  app.emit(*name, payload_arg(call));
  r.resolve(nullptr);
}

void emit_to(App& app, const InvokeRequest& call, const Responder& r) {
  // The target is read before the event name, so a call with both wrong is told about the target.
  // Nothing is sent until both have passed.
  auto target = arg<std::string>(call, "target", r);
  if (!target) return;
  auto name = event_arg(call, r);
  if (!name) return;
  app.emit_to(*target, *name, payload_arg(call));
  r.resolve(nullptr);
}

// Window commands act on the calling window.
void on_own_window(App& app, const InvokeRequest& call, const Responder& r,
                   Result<> (Window::*op)() const) {
  // The window's name comes from the backend, not from the arguments, so a page cannot name
  // another window here.
  auto w = app.window(call.window);
  if (!w) {
    r.reject("window not found");
    return;
  }
  auto done = ((*w).*op)();
  if (done)
    r.resolve(nullptr);
  else
    r.reject(done.error().text);
}

void window_close(App& app, const InvokeRequest& c, const Responder& r) { on_own_window(app, c, r, &Window::close); }
void window_start_dragging(App& app, const InvokeRequest& c, const Responder& r) {
  on_own_window(app, c, r, &Window::start_dragging);
}
void window_toggle_maximize(App& app, const InvokeRequest& c, const Responder& r) {
  on_own_window(app, c, r, &Window::toggle_maximize);
}

void app_name(App& app, const InvokeRequest&, const Responder& r) { r.resolve(app.package_info().name); }
void app_version(App& app, const InvokeRequest&, const Responder& r) {
  r.resolve(app.package_info().version.to_string());
}

void deep_link_current(App& app, const InvokeRequest&, const Responder& r) {
  auto dl = app.state<DeepLinkPlugin>();
  if (!dl) {
    r.reject(dl.error().text);
    return;
  }
  auto urls = (*dl)->current();
  if (!urls) {
    r.reject(urls.error().text);
    return;
  }
  // No URLs is answered as null rather than an empty array, so the page can tell the two cases
  // apart with a plain null test.
  r.resolve(urls->empty() ? Json(nullptr) : Json(*urls));
}

// Desktop notifications need no permission on this platform.
void permission_granted(App&, const InvokeRequest&, const Responder& r) { r.resolve(true); }
void permission_state(App&, const InvokeRequest&, const Responder& r) { r.resolve("granted"); }

void notify(App& app, const InvokeRequest& call, const Responder& r) {
  auto found = arg<const Json*>(call, "options", r);
  if (!found) return;
  const Json& options = **found;  // find() on anything but an object finds nothing
  const auto title = options.find("title");
  // The end test must come first, since an end iterator may not be dereferenced. Options that are
  // not an object land here as well and get the same message.
  if (title == options.end() || !title->is_string()) {
    r.reject(args::invalid(call.cmd, "options", "missing field `title`"));
    return;
  }
  Notification n{title->get<std::string>(), std::nullopt, std::nullopt};
  // Body and sound are optional: one that is absent or not a string is left out, and the
  // notification is still shown.
  if (auto b = options.find("body"); b != options.end() && b->is_string()) n.body = b->get<std::string>();
  if (auto s = options.find("sound"); s != options.end() && s->is_string()) n.sound = s->get<std::string>();
  auto plugin = app.state<NotificationPlugin>();
  if (!plugin) {
    r.reject(plugin.error().text);
    return;
  }
  auto shown = (*plugin)->notifier->show(n);
  if (shown)
    r.resolve(nullptr);
  else
    r.reject(shown.error().text);
}

// Listed alphabetically, which is not command_order: "plugin:app|version" (18 characters) stands
// before "plugin:event|emit" (17). The table must be sorted before `find_command` can search it.
// Asking for permission shares the handler that reports it, so it answers "granted" at once.
constexpr std::array kCommands{
    Command{"plugin:app|name", app_name},
    Command{"plugin:app|version", app_version},
    Command{"plugin:deep-link|get_current", deep_link_current},
    Command{"plugin:event|emit", emit},
    Command{"plugin:event|emit_to", emit_to},
    Command{"plugin:event|listen", listen},
    Command{"plugin:event|unlisten", unlisten},
    Command{"plugin:notification|is_permission_granted", permission_granted},
    Command{"plugin:notification|notify", notify},
    Command{"plugin:notification|permission_state", permission_state},
    Command{"plugin:notification|request_permission", permission_state},
    Command{"plugin:window|close", window_close},
    Command{"plugin:window|internal_toggle_maximize", window_toggle_maximize},
    Command{"plugin:window|start_dragging", window_start_dragging},
};

}  // namespace

// The span views a static table, so it stays valid for the whole run.
std::span<const Command> core_commands() { return kCommands; }

}  // namespace morva::framework
