#pragma once
// The desktop's services that need GIO but no GTK: opening URLs and files, notifications, the
// launcher's unread count. Both programs may use them.

#include <cstdint>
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
  framework::Result<> open_url(const std::string& url) override;
  framework::Result<> reveal_item(const std::filesystem::path& path) override;
};

// Notifications through the session bus's notification service.
class BusNotifier final : public framework::Notifier {
 public:
  // The application name the notification service shows.
  void set_app_name(std::string name) { app_name_ = std::move(name); }
  framework::Result<> show(const framework::Notification& n) override;

 private:
  std::string app_name_ = "Morva";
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

// The count a badge label shows: a decimal number; any other label shows none.
std::optional<std::int64_t> badge_count(const std::optional<std::string>& label);

}  // namespace morva::linux_desktop
