#pragma once
// The desktop's services: opening URLs and files, the save panel, notifications.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "framework/platform.h"

namespace morva::gtk {

// Hands URLs to the desktop's default handler (never through a shell) and shows files in the
// file manager.
class GioOpener final : public framework::Opener {
 public:
  framework::Result<> open_url(const std::string& url) override;
  framework::Result<> reveal_item(const std::filesystem::path& path) override;
};

class GtkDialogs final : public framework::Dialogs {
 public:
  void save_file(const framework::SaveDialogOptions& options,
                 std::function<void(std::optional<std::filesystem::path>)> done) override;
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

}  // namespace morva::gtk
