#pragma once
// The framework's record of one open window: its hooks, its event handlers and the backend's
// native window. Private to the framework.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework/platform.h"
#include "framework/window.h"

namespace morva::framework {

struct WindowRecord final : WindowCallbacks {
  WindowRecord(App& a, std::string l) : app(a), label(std::move(l)) {}

  App& app;
  const std::string label;
  std::unique_ptr<NativeWindow> native;  // touched on the main thread only
  NavigationHook navigation;
  NewWindowHook new_window;
  DownloadHook download;

  std::mutex mu;
  std::vector<WindowEventHandler> handlers;

  bool on_navigation(const std::string& url) override;
  bool on_new_window(const std::string& url) override;
  bool on_download(DownloadEvent& event) override;
  void on_event(WindowEvent::Kind kind) override;

  void notify(const WindowEvent& event);
};

}  // namespace morva::framework
