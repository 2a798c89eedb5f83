#pragma once
// The desktop's dialogs: the save panel.

#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include <string>

#include <gtk/gtk.h>

#include "framework/platform.h"

namespace morva::gtk {

class GtkDialogs final : public framework::Dialogs {
 public:
  // `window`: the window of a label, if it is open.
  explicit GtkDialogs(std::function<GtkWindow*(const std::string& label)> window) : window_(std::move(window)) {}

  void save_file(const framework::SaveDialogOptions& options,
                 std::function<void(std::optional<std::filesystem::path>)> done) override;
  // Closes the panels still open and drops their answers uncalled. Main thread, once the loop
  // has ended.
  void close_all();

 private:
  struct PanelAnswer;
  struct OpenPanel {
    gpointer chooser;
    gulong response;  // the handler that holds the answer
  };
  static void on_response(gpointer chooser, gint response, gpointer answer);
  std::function<GtkWindow*(const std::string& label)> window_;
  std::vector<OpenPanel> open_;
};

}  // namespace morva::gtk
