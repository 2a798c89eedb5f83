#pragma once
// The desktop backend: GTK 3 windows with WebKitGTK web views, on the GTK main loop.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <glib.h>
#include <webkit2/webkit2.h>

#include "framework/app.h"
#include "framework/platform.h"
#include "platform/gtk/dialogs.h"
#include "platform/gtk/gobject_ptr.h"
#include "platform/gtk/menu_bar.h"
#include "platform/gtk/passkey_prompt.h"
#include "platform/linux/desktop_services.h"
#include "platform/linux/fido2_authenticator.h"
#include "platform/linux/secret_keyring.h"

namespace morva::gtk {

class GtkNativeWindow;

class GtkPlatform final : public framework::Platform {
 public:
  // `launch_urls`: the URLs among the program's arguments.
  explicit GtkPlatform(std::vector<std::string> launch_urls);
  ~GtkPlatform() override;
  GtkPlatform(const GtkPlatform&) = delete;
  GtkPlatform& operator=(const GtkPlatform&) = delete;

  int run(framework::App& app, std::function<void()> ready) override;
  void quit(int code) override;
  bool post_main(std::function<void()> fn) override;
  bool on_main_thread() const override;

  Result<std::unique_ptr<framework::NativeWindow>> create_window(
      const framework::WindowSpec& spec, framework::WindowCallbacks& callbacks) override;
  void emit_event(const std::optional<std::string>& target, const std::string& name,
                  const OrderedJson& payload) override;
  void emit_events(std::span<const framework::RawEvent> events) override;
  Result<> set_menu(const framework::Menu& menu) override;

  framework::Opener& opener() override { return opener_; }
  framework::Dialogs& dialogs() override { return dialogs_; }
  framework::Notifier& notifier() override { return notifier_; }
  framework::Keyring& keyring() override { return keyring_; }
  framework::Authenticator& authenticator() override { return authenticator_; }

  std::vector<std::string> launch_urls() const override { return launch_urls_; }
  framework::LogSink log_sink() override;

 private:
  WebKitWebContext* web_context();
  GtkNativeWindow* window_by_label(std::string_view label) const;
  GtkWindow* parent_window(const std::string& label) const;
  void queue_script(const std::optional<std::string>& target, std::string text, bool items);
  void run_scripts();

  static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer self);
  static gboolean on_download_destination(WebKitDownload* download, gchar* suggested, gpointer self);
  static void on_download_failed(WebKitDownload* download, GError* error, gpointer self);
  static void on_download_finished(WebKitDownload* download, gpointer self);

  framework::App* app_ = nullptr;  // set by run(); the application outlives the loop
  GMainLoop* loop_ = nullptr;
  std::atomic<int> exit_code_{0};
  std::vector<std::string> launch_urls_;
  GObjectPtr<WebKitWebContext> context_;  // made with the first window
  std::vector<GtkNativeWindow*> windows_;  // the live ones, in creation order
  std::optional<framework::Menu> menu_;
  std::shared_ptr<const MenuActions> menu_actions_;
  linux_desktop::GioOpener opener_;
  GtkDialogs dialogs_{[this](const std::string& label) { return parent_window(label); }};
  linux_desktop::BusNotifier notifier_;
  linux_desktop::LauncherEntry launcher_;
  linux_desktop::SecretServiceKeyring keyring_;
  GtkPasskeyPrompt passkey_prompt_{[this](const std::string& label) { return parent_window(label); }};
  // After the prompt: it ends first, while the prompt is there.
  fido2::Fido2Authenticator authenticator_{*this, passkey_prompt_};

  struct PendingScript {
    std::optional<std::string> target;  // a window's label, or every window
    std::string text;                   // a script, or a batch's event items
    bool items;
  };
  std::mutex scripts_mu_;
  std::vector<PendingScript> scripts_;  // waiting for the main loop's one task
};

// Starts GTK with the program's arguments (it takes out the ones it knows). Nothing when no
// display can be opened.
std::unique_ptr<framework::Platform> make_platform(int& argc, char**& argv);

}  // namespace morva::gtk
