#include "platform/linux/desktop_services.h"

#include <charconv>
#include <map>
#include <mutex>
#include <set>
#include <cstdio>
#include <memory>
#include <system_error>

#include <gio/gio.h>

#include "base/log.h"
#include "framework/app.h"
#include "platform/linux/gobject_ptr.h"

namespace morva::linux_desktop {

namespace {


constexpr const char* kFileManager = "org.freedesktop.FileManager1";
constexpr const char* kNotifications = "org.freedesktop.Notifications";
constexpr const char* kLauncherInterface = "com.canonical.Unity.LauncherEntry";
constexpr const char* kLauncherXml =
    "<node><interface name='com.canonical.Unity.LauncherEntry'>"
    "<method name='Query'><arg type='s' direction='out'/><arg type='a{sv}' direction='out'/></method>"
    "<signal name='Update'><arg type='s'/><arg type='a{sv}'/></signal>"
    "</interface></node>";

Result<GObjectPtr<GDBusConnection>> session_bus() {
  ErrorSlot error;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out());
  if (!bus) return fail(std::string(error.message()));
  return adopt(bus);
}

// Asks the bus itself, which answers at once, so no call waits on a service that is not there.
bool bus_name_available(GDBusConnection* bus, const char* name) {
  auto ask = [&](const char* method, GVariant* args, const char* type) {
    return GVariantPtr(g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                   "org.freedesktop.DBus", method, args,
                                                   G_VARIANT_TYPE(type), G_DBUS_CALL_FLAGS_NONE, 1000,
                                                   nullptr, nullptr));
  };
  if (auto owned = ask("NameHasOwner", g_variant_new("(s)", name), "(b)")) {
    gboolean has_owner = FALSE;
    g_variant_get(owned.get(), "(b)", &has_owner);
    if (has_owner) return true;
  }
  auto activatable = ask("ListActivatableNames", nullptr, "(as)");
  if (!activatable) return false;
  GVariantIter* names = nullptr;
  g_variant_get(activatable.get(), "(as)", &names);
  bool found = false;
  const char* each = nullptr;
  while (!found && g_variant_iter_next(names, "&s", &each)) found = g_strcmp0(each, name) == 0;
  g_variant_iter_free(names);
  return found;
}

Result<std::string> file_uri(const std::filesystem::path& path) {
  std::error_code ec;
  const auto absolute = std::filesystem::absolute(path, ec);
  if (ec) return fail(ec.message());
  ErrorSlot error;
  GCharPtr uri(g_filename_to_uri(absolute.c_str(), nullptr, error.out()));
  if (!uri) return fail(error.message());
  return std::string(uri.get());
}

// GIO says only "Operation not supported" when the desktop has no handler for the URI.
std::string no_handler_text(const std::string& uri) {
  GCharPtr scheme(g_uri_parse_scheme(uri.c_str()));
  const std::string name = scheme ? scheme.get() : "";
  if (name == "http" || name == "https") return "no application is set to open web links";
  if (name == "file") return "no application is set to open files and folders";
  return "no application is set to open " + name + " links";
}

Result<> launch_default(const std::string& uri) {
  ErrorSlot error;
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, error.out())) return {};
  if (g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED)) return fail(no_handler_text(uri));
  return fail(error.message());
}

Result<> open_parent_folder(const std::filesystem::path& path) {
  return launch_default(MORVA_TRY(file_uri(std::filesystem::absolute(path).parent_path())));
}

void on_show_items_done(GObject* bus, GAsyncResult* result, gpointer data) {
  std::unique_ptr<std::filesystem::path> path(static_cast<std::filesystem::path*>(data));
  ErrorSlot error;
  GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, error.out()));
  if (reply) return;
  if (auto opened = open_parent_folder(*path); !opened)
    base::diag("[opener]", "could not show the file: " + opened.error().text);
}

// The bus refuses text that is not UTF-8.
std::string valid_utf8(const std::string& text) {
  GCharPtr valid(g_utf8_make_valid(text.c_str(), static_cast<gssize>(text.size())));
  return valid.get();
}

GDBusInterfaceInfo* launcher_interface() {
  static GDBusNodeInfo* const node = g_dbus_node_info_new_for_xml(kLauncherXml, nullptr);
  return node ? node->interfaces[0] : nullptr;
}

void on_launcher_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant*, GDBusMethodInvocation* invocation, gpointer self) {
  const auto* entry = static_cast<const LauncherEntry*>(self);
  if (g_strcmp0(method, "Query") != 0) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                               "no such method");
    return;
  }
  g_dbus_method_invocation_return_value(
      invocation, g_variant_new("(s@a{sv})", entry->app_uri().c_str(), entry->properties()));
}

}  // namespace

Result<> GioOpener::open_url(const std::string& url) { return launch_default(url); }

Result<> GioOpener::reveal_item(const std::filesystem::path& path) {
  const std::string uri = MORVA_TRY(file_uri(path));
  auto bus = session_bus();
  if (!bus || !bus_name_available(bus->get(), kFileManager)) return open_parent_folder(path);
  GVariantBuilder items;
  g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&items, "s", uri.c_str());
  // Without waiting: the file manager may first have to start.
  g_dbus_connection_call(bus->get(), kFileManager, "/org/freedesktop/FileManager1", kFileManager,
                         "ShowItems", g_variant_new("(ass)", &items, ""), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_show_items_done,
                         new std::filesystem::path(path));
  return {};
}

// --- notifications -------------------------------------------------------------------------

struct BusNotifier::Shared {
  std::mutex mu;
  std::string app_name = "Morva";
  std::string desktop_id;
  std::string image_path;
  Activated activated;
  GObjectPtr<GDBusConnection> bus;  // once the first notification went out
  std::vector<guint> subscriptions;
  std::set<guint32> ours;                       // shown and not yet closed
  std::map<guint32, std::string> tokens;        // the service's activation token, per notification
};

namespace {

using NotifierShared = BusNotifier::Shared;

// A strong reference for a callback's user data.
gpointer hold(const std::shared_ptr<NotifierShared>& shared) { return new std::shared_ptr<NotifierShared>(shared); }
NotifierShared& held(gpointer data) { return **static_cast<std::shared_ptr<NotifierShared>*>(data); }
void release(gpointer data) { delete static_cast<std::shared_ptr<NotifierShared>*>(data); }

void on_notify_done(GObject* bus, GAsyncResult* result, gpointer data) {
  std::unique_ptr<std::shared_ptr<NotifierShared>> shared(static_cast<std::shared_ptr<NotifierShared>*>(data));
  ErrorSlot error;
  GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, error.out()));
  if (!reply) {
    base::diag("[notify]", std::string("the notification was not shown: ") + error.message());
    return;
  }
  guint32 id = 0;
  g_variant_get(reply.get(), "(u)", &id);
  std::lock_guard lock((*shared)->mu);
  (*shared)->ours.insert(id);
}

// "ActivationToken" (u id, s token) comes before "ActionInvoked" (u id, s action) for the same
// click; "NotificationClosed" (u id, u reason) ends a notification.
void on_notification_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* member,
                            GVariant* args, gpointer data) {
  NotifierShared& shared = held(data);
  BusNotifier::Activated handler;
  std::optional<std::string> token;
  {
    std::lock_guard lock(shared.mu);
    if (g_strcmp0(member, "NotificationClosed") == 0 && g_variant_is_of_type(args, G_VARIANT_TYPE("(uu)"))) {
      guint32 id = 0, reason = 0;
      g_variant_get(args, "(uu)", &id, &reason);
      shared.ours.erase(id);
      shared.tokens.erase(id);
      return;
    }
    if (!g_variant_is_of_type(args, G_VARIANT_TYPE("(us)"))) return;
    guint32 id = 0;
    const char* text = nullptr;
    g_variant_get(args, "(u&s)", &id, &text);
    if (!shared.ours.contains(id)) return;
    if (g_strcmp0(member, "ActivationToken") == 0) {
      if (auto usable = framework::usable_activation_token(text)) shared.tokens[id] = std::move(*usable);
      return;
    }
    if (g_strcmp0(member, "ActionInvoked") != 0 || g_strcmp0(text, "default") != 0) return;
    if (auto it = shared.tokens.find(id); it != shared.tokens.end()) {
      token = std::move(it->second);
      shared.tokens.erase(it);
    }
    handler = shared.activated;
  }
  if (handler) handler(std::move(token));
}

}  // namespace

BusNotifier::BusNotifier() : shared_(std::make_shared<Shared>()) {}

BusNotifier::~BusNotifier() {
  std::lock_guard lock(shared_->mu);
  for (const guint id : shared_->subscriptions) g_dbus_connection_signal_unsubscribe(shared_->bus.get(), id);
}

void BusNotifier::set_app_name(std::string name) {
  std::lock_guard lock(shared_->mu);
  shared_->app_name = std::move(name);
}

void BusNotifier::set_desktop_id(std::string id) {
  std::lock_guard lock(shared_->mu);
  shared_->desktop_id = std::move(id);
}

void BusNotifier::set_image_path(const std::optional<std::filesystem::path>& path) {
  std::lock_guard lock(shared_->mu);
  shared_->image_path = path ? path->string() : "";
}

void BusNotifier::on_activated(Activated handler) {
  std::lock_guard lock(shared_->mu);
  shared_->activated = std::move(handler);
}

Result<> BusNotifier::show(const framework::Notification& n) {
  std::unique_lock lock(shared_->mu);
  if (!shared_->bus) {
    auto bus = session_bus();
    if (!bus) return fail("the notification service cannot be reached: " + bus.error().text);
    shared_->bus = std::move(*bus);
    // Before the first notification, so no click on it can come before we listen.
    for (const char* member : {"ActionInvoked", "ActivationToken", "NotificationClosed"})
      shared_->subscriptions.push_back(g_dbus_connection_signal_subscribe(
          shared_->bus.get(), kNotifications, kNotifications, member, "/org/freedesktop/Notifications", nullptr,
          G_DBUS_SIGNAL_FLAGS_NONE, on_notification_signal, hold(shared_), release));
  }

  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  // A click on the notification itself; the label is shown only by services that list actions.
  g_variant_builder_add(&actions, "s", "default");
  g_variant_builder_add(&actions, "s", "Open");
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  // The service finds the application, its name and icon through its desktop file.
  const std::string desktop_id = valid_utf8(shared_->desktop_id);
  if (!desktop_id.empty())
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(desktop_id.c_str()));
  // For services that look in no icon theme (or not in the one the program was installed to).
  const std::string image_path = valid_utf8(shared_->image_path);
  if (!image_path.empty())
    g_variant_builder_add(&hints, "{sv}", "image-path", g_variant_new_string(image_path.c_str()));
  // The requested sound is named for another desktop; this one plays its own message sound.
  if (n.sound) g_variant_builder_add(&hints, "{sv}", "sound-name", g_variant_new_string("message-new-instant"));
  // The body may be shown as markup by the service.
  GCharPtr body(g_markup_escape_text(valid_utf8(n.body.value_or("")).c_str(), -1));
  const std::string app_name = valid_utf8(shared_->app_name);
  const std::string title = valid_utf8(n.title);
  GDBusConnection* bus = shared_->bus.get();
  lock.unlock();

  g_dbus_connection_call(bus, kNotifications, "/org/freedesktop/Notifications", kNotifications, "Notify",
                         g_variant_new("(susssasa{sv}i)", app_name.c_str(), 0u, desktop_id.c_str(), title.c_str(),
                                       body.get(), &actions, &hints, -1),
                         G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_notify_done, hold(shared_));
  return {};
}

std::optional<std::filesystem::path> installed_icon(const std::filesystem::path& program, std::string_view name) {
  if (program.empty()) return std::nullopt;
  auto path = program.parent_path().parent_path() / "share" / "icons" / "hicolor" / "256x256" / "apps" /
              (std::string(name) + ".png");
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  return path;
}

// --- launcher entry -----------------------------------------------------------------------

LauncherEntry::~LauncherEntry() {
  if (bus_ && registration_) g_dbus_connection_unregister_object(bus_.get(), registration_);
}

void LauncherEntry::set_desktop_id(std::string_view id) {
  app_uri_ = "application://" + std::string(id) + ".desktop";
}

GVariant* LauncherEntry::properties() const {
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&props, "{sv}", "count", g_variant_new_int64(count_.value_or(0)));
  g_variant_builder_add(&props, "{sv}", "count-visible", g_variant_new_boolean(count_.has_value()));
  return g_variant_builder_end(&props);
}

// Once: the object that answers "Query" lives as long as this entry.
bool LauncherEntry::attach() {
  if (bus_) return true;
  if (attach_failed_ || app_uri_.empty()) return false;
  auto bus = session_bus();
  if (!bus) {
    attach_failed_ = true;
    base::diag("[launcher]", "the unread count cannot be shown: " + bus.error().text);
    return false;
  }
  bus_ = std::move(*bus);
  // The path other programs use for the same signal: one per application.
  path_ = "/com/canonical/unity/launcherentry/" + std::to_string(g_str_hash(app_uri_.c_str()));
  static const GDBusInterfaceVTable vtable{on_launcher_call, nullptr, nullptr, {}};
  ErrorSlot error;
  registration_ = g_dbus_connection_register_object(bus_.get(), path_.c_str(), launcher_interface(), &vtable,
                                                    this, nullptr, error.out());
  // Without the object the signal still reaches docks that are already running.
  if (!registration_) base::diag("[launcher]", std::string("not answering queries: ") + error.message());
  return true;
}

void LauncherEntry::set_count(std::optional<std::int64_t> count) {
  if (count_ == count && bus_) return;
  count_ = count;
  if (!attach()) return;
  ErrorSlot error;
  if (!g_dbus_connection_emit_signal(bus_.get(), nullptr, path_.c_str(), kLauncherInterface, "Update",
                                     g_variant_new("(s@a{sv})", app_uri_.c_str(), properties()), error.out()))
    base::diag("[launcher]", std::string("the unread count was not sent: ") + error.message());
}

std::optional<std::int64_t> badge_count(const std::optional<std::string>& label) {
  if (!label || label->empty() || (*label)[0] < '0' || (*label)[0] > '9') return std::nullopt;
  std::int64_t value = 0;
  const char* end = label->data() + label->size();
  const auto [rest, ec] = std::from_chars(label->data(), end, value);
  if (ec != std::errc() || rest != end) return std::nullopt;
  return value;
}

}  // namespace morva::linux_desktop
