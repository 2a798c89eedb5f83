#pragma once
// The desktop's services that need GIO but no GTK: opening URLs and files, notifications, the
// launcher's unread count. Both programs may use them.

#include <cstdint>
#include <functional>
#include <memory>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gio/gio.h>

#include "framework/platform.h"
#include "platform/linux/gobject_ptr.h"

namespace morva::linux_desktop {

// Hands URLs to the desktop's default handler (never through a shell) and shows files in the
// file manager.
class GioOpener final : public framework::Opener {
 public:
  Result<> open_url(const std::string& url) override;
  Result<> reveal_item(const std::filesystem::path& path) override;
};

// Notifications through the session bus's notification service. Each carries a "default"
// action, so a click on it is reported back: the service's "ActionInvoked" for one of ours
// calls the activation handler, with the activation token the service sent before it, if any.
// Signals arrive on the main context of the thread that showed the first notification.
class BusNotifier final : public framework::Notifier {
 public:
  using Activated = std::function<void(std::optional<std::string> activation_token)>;
  BusNotifier();
  ~BusNotifier() override;
  BusNotifier(const BusNotifier&) = delete;
  BusNotifier& operator=(const BusNotifier&) = delete;

  // The application name the notification service shows.
  void set_app_name(std::string name);
  // The desktop file (without ".desktop"), which is also the application icon's name.
  void set_desktop_id(std::string id);
  // The icon file each notification names as its image; none without one.
  void set_image_path(const std::optional<std::filesystem::path>& path);
  void on_activated(Activated handler);
  Result<> show(const framework::Notification& n) override;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

// The unread count on the application's launcher icon, through the launcher-entry signal that
// docks and panels follow ("Update"; "Query" answers one that starts later). Main thread.
class LauncherEntry {
 public:
  LauncherEntry() = default;
  ~LauncherEntry();
  LauncherEntry(const LauncherEntry&) = delete;
  LauncherEntry& operator=(const LauncherEntry&) = delete;

  // The desktop file the count belongs to, without ".desktop".
  void set_desktop_id(std::string_view id);
  // Nothing hides the count. The session bus is reached on the first call, not at start-up.
  void set_count(std::optional<std::int64_t> count);

  // "application://ID.desktop"
  const std::string& app_uri() const { return app_uri_; }
  // The signal's properties: "count" and "count-visible". Floating.
  GVariant* properties() const;

 private:
  bool attach();

  std::string app_uri_;
  std::optional<std::int64_t> count_;
  GObjectPtr<GDBusConnection> bus_;
  std::string path_;
  guint registration_ = 0;
  bool attach_failed_ = false;
};

// The application icon `name` in its largest size, installed beside `program`
// (PREFIX/bin/program: PREFIX/share/icons/hicolor/256x256/apps/NAME.png; the build tree is laid
// out the same way); none when that file is not there.
std::optional<std::filesystem::path> installed_icon(const std::filesystem::path& program, std::string_view name);

// The count a badge label shows: a decimal number; any other label shows none.
std::optional<std::int64_t> badge_count(const std::optional<std::string>& label);

}  // namespace morva::linux_desktop
