/*
 * Asks the user where to save a file and returns the chosen path, or nothing when the dialog is
 * dismissed. The suggested path is split in two: its folder decides where the dialog opens and its
 * last part fills the name field. The call blocks in a nested main loop, so other events are still
 * handled while the dialog is open.
 */
#include <gtk/gtk.h>

#include <optional>
#include <string>

#include "platform/linux/gobject_ptr.h"
#include "platform/linux/main_window.h"
#include "platform/platform.h"

namespace tovak::platform {

namespace {

bool is_picture_name(const std::filesystem::path& name) {
    std::string extension = name.extension().string();
    // ASCII-only lowering ignores the locale, so "Shot.PNG" counts as a picture everywhere.
    for (char& c : extension) c = static_cast<char>(g_ascii_tolower(c));
    return extension == ".png" || extension == ".jpg" || extension == ".jpeg" ||
           extension == ".webp" || extension == ".gif";
}

// A bare file name starts where the user keeps such files (XDG user folders): pictures among
// the pictures, anything else among the downloads; not in the Host's working folder.
std::optional<std::filesystem::path> start_folder(const std::filesystem::path& default_path) {
    if (default_path.has_parent_path()) {
        if (std::filesystem::is_directory(default_path.parent_path())) {
            return default_path.parent_path();
        }
        // With a folder that does not exist, the dialog keeps its own starting place; the
        // downloads are not tried.
        return std::nullopt;
    }
    const char* folder = g_get_user_special_dir(
        is_picture_name(default_path) ? G_USER_DIRECTORY_PICTURES : G_USER_DIRECTORY_DOWNLOAD);
    // GLib returns null for a user folder that is not configured; that and a folder missing on
    // disk both lead to the home folder.
    if (folder != nullptr && std::filesystem::is_directory(folder)) return folder;
    return std::filesystem::path(g_get_home_dir());
}

}  // namespace

std::optional<std::filesystem::path> show_save_dialog(const SaveDialogOptions& options) {
    auto dialog = adopt(gtk_file_chooser_native_new("保存文件", main_window_for_dialogs(),
                                                    GTK_FILE_CHOOSER_ACTION_SAVE, "保存", "取消"));
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog.get());
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);

    const std::filesystem::path default_path = options.default_path;
    if (auto folder = start_folder(default_path)) {
        gtk_file_chooser_set_current_folder(chooser, folder->c_str());
    }
    // A path ending in a slash, such as "/tmp/", has no file name: it sets the folder and leaves
    // the name alone.
    if (default_path.has_filename()) {
        gtk_file_chooser_set_current_name(chooser, default_path.filename().c_str());
    }
    for (const auto& filter : options.filters) {
        GtkFileFilter* file_filter = gtk_file_filter_new();
        gtk_file_filter_set_name(file_filter, filter.name.c_str());
        for (const auto& extension : filter.extensions) {
            // Extensions come without a dot: "png" becomes "*.png", while "*" stays as it is and
            // matches names without an extension too.
            const std::string pattern = extension == "*" ? "*" : "*." + extension;
            gtk_file_filter_add_pattern(file_filter, pattern.c_str());
        }
        gtk_file_chooser_add_filter(chooser, file_filter);  // takes the floating reference
    }

    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog.get())) != GTK_RESPONSE_ACCEPT) {
        return std::nullopt;
    }
    gchar* chosen = gtk_file_chooser_get_filename(chooser);
    // Null even after acceptance when the choice has no local path; treated like a cancel.
    if (chosen == nullptr) {
        return std::nullopt;
    }
    std::filesystem::path path = chosen;
    g_free(chosen);
    return path;
}

}  // namespace tovak::platform
