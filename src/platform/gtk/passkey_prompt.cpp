/*
 * Walks the user through a security-key ceremony in one GTK dialog and turns each response into a
 * reply for the caller. The first show() builds the widgets; later calls only swap the answer
 * callback, the text and which widgets are visible. That visibility is also state: on_response
 * reads it to decide whether OK means a PIN or an account. close() drops the callback and the
 * widgets, so a later show() builds them anew.
 */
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
      std::string text = state.wrong_pin ? "Wrong PIN." : "Enter the PIN of your security key.";
      // A wrong PIN with one retry left reads "Wrong PIN. 1 try left."; when no count is known the
      // sentence is left out.
      if (state.retries) text += " " + std::to_string(*state.retries) + (*state.retries == 1 ? " try" : " tries") + " left.";
      return text;
    }
    case fido2::PromptStep::Choose:
      return "Choose the account to sign in to " + state.rp_id + " with.";
  }
  return {};
}

void GtkPasskeyPrompt::show(const framework::Window& anchor, const fido2::PromptState& state,
                            fido2::PromptAnswer answer) {
  // Replaced on each call, so a response goes to the step now on screen and not to an earlier one.
  answer_ = std::move(answer);
  if (!dialog_) {
    dialog_ = gtk_dialog_new();
    gtk_window_set_title(GTK_WINDOW(dialog_), "Security key");
    gtk_window_set_resizable(GTK_WINDOW(dialog_), FALSE);
    // The anchor counts only while the dialog is built; a later show() with another anchor keeps
    // the first parent. Without a parent the dialog stands alone and is not modal.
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
    accounts_ = gtk_list_box_new();
    gtk_list_box_set_selection_mode(GTK_LIST_BOX(accounts_), GTK_SELECTION_BROWSE);
    // A single click only selects a row; a double click or Enter activates it, which answers.
    gtk_list_box_set_activate_on_single_click(GTK_LIST_BOX(accounts_), FALSE);
    g_signal_connect(accounts_, "row-activated", G_CALLBACK(on_row_activated), this);
    gtk_container_add(GTK_CONTAINER(box), label_);
    gtk_container_add(GTK_CONTAINER(box), entry_);
    gtk_container_add(GTK_CONTAINER(box), accounts_);
    g_signal_connect(dialog_, "response", G_CALLBACK(on_response), this);
    // Closing the window is Cancel; the dialog itself goes when the ceremony ends.
    g_signal_connect(dialog_, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);
    gtk_widget_show_all(box);
  }
  const bool pin = state.step == fido2::PromptStep::Pin;
  const bool choose = state.step == fido2::PromptStep::Choose;
  gtk_label_set_text(GTK_LABEL(label_), message(state).c_str());
  // A PIN typed at an earlier step must not be there when the PIN is asked again.
  gtk_entry_set_text(GTK_ENTRY(entry_), "");
  gtk_widget_set_visible(entry_, pin);
  // Steps other than the choice pass an empty list, which clears the rows of an earlier one.
  fill_accounts(choose ? state.accounts : std::vector<fido2::Account>{});
  // Must follow fill_accounts, whose show_all makes the list visible at whatever step.
  gtk_widget_set_visible(accounts_, choose);
  gtk_widget_set_visible(ok_, pin || choose);
  // Hiding OK at "insert" or "touch" took its place as the default: Enter answers again.
  if (pin || choose) gtk_dialog_set_default_response(GTK_DIALOG(dialog_), GTK_RESPONSE_OK);
  if (pin) gtk_widget_grab_focus(entry_);
  if (choose) {
    GtkListBoxRow* first = gtk_list_box_get_row_at_index(GTK_LIST_BOX(accounts_), 0);
    // With no accounts `first` is null: nothing is selected, and OK then gives no answer.
    gtk_list_box_select_row(GTK_LIST_BOX(accounts_), first);
    if (first) gtk_widget_grab_focus(GTK_WIDGET(first));
  }
  gtk_window_present(GTK_WINDOW(dialog_));
}

// Rows are added in the order of `accounts`, because the reply to a choice is the row's index: the
// second row answers 1.
void GtkPasskeyPrompt::fill_accounts(const std::vector<fido2::Account>& accounts) {
  GList* rows = gtk_container_get_children(GTK_CONTAINER(accounts_));
  // The GList is a copy of the child list, so destroying rows does not disturb the walk.
  for (GList* r = rows; r; r = r->next) gtk_widget_destroy(GTK_WIDGET(r->data));
  g_list_free(rows);
  for (const auto& a : accounts) {
    // "Display name (name)", or whichever the key gave.
    std::string text = a.display_name.value_or(a.name.value_or("an account without a name"));
    // The name is added only when it differs, so an account with two equal names shows it once.
    if (a.display_name && a.name && *a.name != *a.display_name) text += " (" + *a.name + ")";
    GtkWidget* label = gtk_label_new(text.c_str());
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    gtk_container_add(GTK_CONTAINER(accounts_), label);
  }
  gtk_widget_show_all(accounts_);
}

void GtkPasskeyPrompt::on_row_activated(GtkListBox*, GtkListBoxRow*, gpointer data) {
  auto* self = static_cast<GtkPasskeyPrompt*>(data);
  gtk_dialog_response(GTK_DIALOG(self->dialog_), GTK_RESPONSE_OK);
}

void GtkPasskeyPrompt::on_response(GtkDialog*, gint response, gpointer data) {
  auto* self = static_cast<GtkPasskeyPrompt*>(data);
  if (!self->answer_) return;
  // Every response but OK stays a Cancel, including Escape and closing the window.
  fido2::PromptReply reply = fido2::Cancel{};
  if (response == GTK_RESPONSE_OK) {
    if (gtk_widget_get_visible(self->entry_)) {
      std::string pin = gtk_entry_get_text(GTK_ENTRY(self->entry_));
      if (pin.empty()) return;  // nothing typed yet: the PIN is still asked
      gtk_entry_set_text(GTK_ENTRY(self->entry_), "");  // the buffer is GTK's; the text is gone from it
      reply = std::move(pin);
    } else if (gtk_widget_get_visible(self->accounts_)) {
      GtkListBoxRow* row = gtk_list_box_get_selected_row(GTK_LIST_BOX(self->accounts_));
      if (!row) return;
      reply = static_cast<std::size_t>(gtk_list_box_row_get_index(row));
    } else {
      return;
    }
  } else {
    gtk_widget_hide(self->dialog_);  // answered at once; the ceremony ends shortly
  }
  // Calling through the member would destroy the function while it runs, once show() replaces it
  // or close() clears it.
  auto answer = self->answer_;  // the answer may show or close the prompt
  answer(std::move(reply));
}

// Can be called again, or with no dialog ever built; the destructor relies on that.
void GtkPasskeyPrompt::close() {
  answer_ = nullptr;
  if (!dialog_) return;
  GtkWidget* dialog = std::exchange(dialog_, nullptr);
  label_ = entry_ = ok_ = accounts_ = nullptr;
  // Comes before the destroy, so the dialog can no longer call on_response with this object.
  g_signal_handlers_disconnect_by_data(dialog, this);
  gtk_widget_destroy(dialog);
}

}  // namespace morva::gtk
