#include "platform/gtk/passkey_prompt.h"

#include <cstring>
#include <utility>

namespace morva::gtk {

std::string GtkPasskeyPrompt::message(const fido2::PromptState& state) {
  switch (state.step) {
    case fido2::PromptStep::Insert:
      return "Insert your security key to use a passkey for " + state.rp_id + ".";
    case fido2::PromptStep::Touch:
      return "Touch your security key.";
    case fido2::PromptStep::Pin: {
      std::string text = "Enter the PIN of your security key.";
      if (state.retries) text += " " + std::to_string(*state.retries) + (*state.retries == 1 ? " try" : " tries") + " left.";
      return text;
    }
  }
  return {};
}

void GtkPasskeyPrompt::show(const framework::Window& anchor, const fido2::PromptState& state,
                            fido2::PromptAnswer answer) {
  answer_ = std::move(answer);
  if (!dialog_) {
    dialog_ = gtk_dialog_new();
    gtk_window_set_title(GTK_WINDOW(dialog_), "Security key");
    gtk_window_set_resizable(GTK_WINDOW(dialog_), FALSE);
    if (GtkWindow* parent = parent_of_(anchor.label())) {
      gtk_window_set_transient_for(GTK_WINDOW(dialog_), parent);
      gtk_window_set_modal(GTK_WINDOW(dialog_), TRUE);
      gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog_), TRUE);
    }
    gtk_dialog_add_button(GTK_DIALOG(dialog_), "_Cancel", GTK_RESPONSE_CANCEL);
    ok_ = gtk_dialog_add_button(GTK_DIALOG(dialog_), "_OK", GTK_RESPONSE_OK);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog_), GTK_RESPONSE_OK);
    GtkWidget* box = gtk_dialog_get_content_area(GTK_DIALOG(dialog_));
    gtk_container_set_border_width(GTK_CONTAINER(box), 12);
    gtk_box_set_spacing(GTK_BOX(box), 8);
    label_ = gtk_label_new(nullptr);
    gtk_label_set_line_wrap(GTK_LABEL(label_), TRUE);
    entry_ = gtk_entry_new();
    gtk_entry_set_visibility(GTK_ENTRY(entry_), FALSE);
    gtk_entry_set_input_purpose(GTK_ENTRY(entry_), GTK_INPUT_PURPOSE_PIN);
    gtk_entry_set_activates_default(GTK_ENTRY(entry_), TRUE);
    gtk_container_add(GTK_CONTAINER(box), label_);
    gtk_container_add(GTK_CONTAINER(box), entry_);
    g_signal_connect(dialog_, "response", G_CALLBACK(on_response), this);
    // Closing the window is Cancel; the dialog itself goes when the ceremony ends.
    g_signal_connect(dialog_, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);
    gtk_widget_show_all(box);
  }
  const bool pin = state.step == fido2::PromptStep::Pin;
  gtk_label_set_text(GTK_LABEL(label_), message(state).c_str());
  gtk_entry_set_text(GTK_ENTRY(entry_), "");
  gtk_widget_set_visible(entry_, pin);
  gtk_widget_set_visible(ok_, pin);
  if (pin) gtk_widget_grab_focus(entry_);
  gtk_window_present(GTK_WINDOW(dialog_));
}

void GtkPasskeyPrompt::on_response(GtkDialog*, gint response, gpointer data) {
  auto* self = static_cast<GtkPasskeyPrompt*>(data);
  if (!self->answer_) return;
  std::optional<std::string> pin;
  if (response == GTK_RESPONSE_OK) {
    if (!gtk_widget_get_visible(self->entry_)) return;
    pin = gtk_entry_get_text(GTK_ENTRY(self->entry_));
    gtk_entry_set_text(GTK_ENTRY(self->entry_), "");  // the buffer is GTK's; the text is gone from it
  } else {
    gtk_widget_hide(self->dialog_);  // answered at once; the ceremony ends shortly
  }
  auto answer = self->answer_;  // the answer may show or close the prompt
  answer(std::move(pin));
}

void GtkPasskeyPrompt::close() {
  answer_ = nullptr;
  if (!dialog_) return;
  GtkWidget* dialog = std::exchange(dialog_, nullptr);
  label_ = entry_ = ok_ = nullptr;
  g_signal_handlers_disconnect_by_data(dialog, this);
  gtk_widget_destroy(dialog);
}

}  // namespace morva::gtk
