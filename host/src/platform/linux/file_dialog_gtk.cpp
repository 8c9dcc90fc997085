// The open dialog for one file. GtkFileChooserNative goes through the desktop portal when one
// is present and falls back to GTK's own dialog otherwise.
#include <gtk/gtk.h>

#include <memory>

#include "platform/linux/gobject_ptr.h"
#include "platform/platform.h"

namespace tovak::platform {

std::optional<std::filesystem::path> show_open_file_dialog() {
    const auto dialog = adopt(gtk_file_chooser_native_new(
        "打开", nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr));
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog.get()), TRUE);
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog.get())) != GTK_RESPONSE_ACCEPT) {
        return std::nullopt;
    }
    const std::unique_ptr<gchar, void (*)(gpointer)> filename(
        gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog.get())), g_free);
    if (!filename) return std::nullopt;
    return std::filesystem::path(filename.get());
}

}  // namespace tovak::platform
