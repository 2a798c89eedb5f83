#pragma once
// The security-key prompt of the desktop: a small dialog over the anchor window that asks to
// insert or touch the key, for its PIN, or to choose one of its accounts, with Cancel. It stays
// until the ceremony ends, and works from the keyboard: Enter answers, Escape cancels.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtk/gtk.h>

#include "platform/linux/fido2_prompt.h"

namespace morva::gtk {

class GtkPasskeyPrompt final : public fido2::Prompt {
 public:
  // `parent_of`: the GtkWindow of a window label, or null.
  explicit GtkPasskeyPrompt(std::function<GtkWindow*(const std::string&)> parent_of)
      : parent_of_(std::move(parent_of)) {}
  ~GtkPasskeyPrompt() override { close(); }

  void show(const framework::Window& anchor, const fido2::PromptState& state, fido2::PromptAnswer answer) override;
  void close() override;

  // The text the prompt shows for a state.
  static std::string message(const fido2::PromptState& state);

 private:
  static void on_response(GtkDialog* dialog, gint response, gpointer self);
  static void on_row_activated(GtkListBox* list, GtkListBoxRow* row, gpointer self);
  void fill_accounts(const std::vector<fido2::Account>& accounts);

  std::function<GtkWindow*(const std::string&)> parent_of_;
  GtkWidget* dialog_ = nullptr;
  GtkWidget* label_ = nullptr;
  GtkWidget* entry_ = nullptr;
  GtkWidget* accounts_ = nullptr;  // the list of the choice
  GtkWidget* ok_ = nullptr;
  fido2::PromptAnswer answer_;
};

}  // namespace morva::gtk
