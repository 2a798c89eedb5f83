#include "platform/gtk/dialogs.h"

#include <utility>

#include <gtk/gtk.h>

#include "platform/gtk/gobject_ptr.h"

namespace morva::gtk {

void GtkDialogs::save_file(const framework::SaveDialogOptions& options,
                           std::function<void(std::optional<std::filesystem::path>)> done) {
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
  GtkFileChooser* files = GTK_FILE_CHOOSER(chooser);
  gtk_file_chooser_set_do_overwrite_confirmation(files, TRUE);
  if (options.folder) gtk_file_chooser_set_current_folder(files, options.folder->c_str());
  if (options.suggested_name) gtk_file_chooser_set_current_name(files, options.suggested_name->c_str());

  using Done = std::function<void(std::optional<std::filesystem::path>)>;
  g_signal_connect_data(
      chooser, "response",
      G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
        std::optional<std::filesystem::path> chosen;
        if (response == GTK_RESPONSE_ACCEPT) {
          GCharPtr name(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)));
          if (name) chosen = std::filesystem::path(name.get());
        }
        Done done = std::move(*static_cast<Done*>(data));
        g_object_unref(dialog);  // the reference taken at creation
        if (done) done(std::move(chosen));
      }),
      new Done(std::move(done)), [](gpointer data, GClosure*) { delete static_cast<Done*>(data); },
      GConnectFlags(0));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

}  // namespace morva::gtk
