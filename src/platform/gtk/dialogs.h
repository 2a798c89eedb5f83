#pragma once
// The desktop's dialogs: the save panel.

#include <filesystem>
#include <functional>
#include <optional>

#include "framework/platform.h"

namespace morva::gtk {

class GtkDialogs final : public framework::Dialogs {
 public:
  void save_file(const framework::SaveDialogOptions& options,
                 std::function<void(std::optional<std::filesystem::path>)> done) override;
};

}  // namespace morva::gtk
