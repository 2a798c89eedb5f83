/*
 * Shows native save panels without blocking: save_file returns at once, and the answer comes later
 * through on_response, as a path or as nothing. An entry in open_ stands for the reference taken
 * when its chooser was created, and whoever removes the entry drops that reference: on_response
 * for an answered panel, close_all for those still open. The caller's function travels in a
 * PanelAnswer that belongs to the signal connection.
 */
#include "platform/gtk/dialogs.h"

#include <utility>

#include <gtk/gtk.h>

#include "platform/gtk/gobject_ptr.h"

namespace morva::gtk {

struct GtkDialogs::PanelAnswer {
  GtkDialogs* owner;
  std::function<void(std::optional<std::filesystem::path>)> done;
};

void GtkDialogs::save_file(const framework::SaveDialogOptions& options,
                           std::function<void(std::optional<std::filesystem::path>)> done) {
  // Transient for the window that asked and modal for it, so it opens over that window and the
  // window manager keeps the two together.
  GtkWindow* parent = options.parent && window_ ? window_(*options.parent) : nullptr;
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(options.title.empty() ? nullptr : options.title.c_str(),
                                                              parent, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), parent != nullptr);
  GtkFileChooser* files = GTK_FILE_CHOOSER(chooser);
  gtk_file_chooser_set_do_overwrite_confirmation(files, TRUE);
  if (options.folder) gtk_file_chooser_set_current_folder(files, options.folder->c_str());
  if (options.suggested_name) gtk_file_chooser_set_current_name(files, options.suggested_name->c_str());

  // The connection owns the PanelAnswer: its notifier deletes it when the handler is disconnected
  // or the chooser is finalized, so no other code may delete it.
  const gulong response = g_signal_connect_data(
      chooser, "response", G_CALLBACK(on_response), new PanelAnswer{this, std::move(done)},
      [](gpointer data, GClosure*) { delete static_cast<PanelAnswer*>(data); }, GConnectFlags(0));
  open_.push_back({chooser, response});
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

void GtkDialogs::on_response(gpointer chooser, gint response, gpointer data) {
  std::optional<std::filesystem::path> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    GCharPtr name(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser)));
    if (name) chosen = std::filesystem::path(name.get());
  }
  auto* answer = static_cast<PanelAnswer*>(data);
  // Moved out first, since the answer goes with the chooser's connection. The call comes last,
  // when the panel is already forgotten, so it may open another one.
  auto done = std::move(answer->done);
  std::erase_if(answer->owner->open_, [chooser](const OpenPanel& p) { return p.chooser == chooser; });
  g_object_unref(chooser);  // the reference taken at creation
  if (done) done(std::move(chosen));
}

void GtkDialogs::close_all() {
  for (const auto& [chooser, response] : std::exchange(open_, {})) {
    g_signal_handler_disconnect(chooser, response);  // frees the answer, uncalled
    gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(chooser));
    g_object_unref(chooser);
  }
}

}  // namespace morva::gtk
