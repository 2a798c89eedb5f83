#pragma once
// The desktop's dialogs: the save panel.

#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include <glib.h>

#include "framework/platform.h"

namespace morva::gtk {

class GtkDialogs final : public framework::Dialogs {
 public:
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
  std::vector<OpenPanel> open_;
};

}  // namespace morva::gtk
