// The GTK clipboard: writing a text, reading copied files and images. Every wait_for_* call runs a
// nested main loop until the clipboard's owner (possibly another program) answers.
#include <gtk/gtk.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/gobject_ptr.h"
#include "platform/platform.h"

namespace tovak::platform {
namespace {

struct SelectionDataFree {
    void operator()(GtkSelectionData* data) const { gtk_selection_data_free(data); }
};
using SelectionDataPtr = std::unique_ptr<GtkSelectionData, SelectionDataFree>;

struct GErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

constexpr const char* kUriListTarget = "text/uri-list";
constexpr const char* kGnomeCopiedFilesTarget = "x-special/gnome-copied-files";
constexpr const char* kPngTarget = "image/png";

// The clipboard belongs to GTK, so callers must not release it. Null means there is no display,
// which the read functions report as an error.
GtkClipboard* display_clipboard() {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return nullptr;
    return gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
}

// The targets the clipboard's owner offers; empty when the clipboard is empty.
std::vector<GdkAtom> offered_targets(GtkClipboard* clipboard) {
    GdkAtom* atoms = nullptr;
    gint count = 0;
    if (!gtk_clipboard_wait_for_targets(clipboard, &atoms, &count)) return {};
    // The atoms are copied so that GTK's array can be freed at once; the atoms themselves are
    // interned and need no release.
    std::vector<GdkAtom> targets(atoms, atoms + count);
    g_free(atoms);
    return targets;
}

bool offers(const std::vector<GdkAtom>& targets, const char* name) {
    // Interning gives the same atom for the same name, so comparing atoms is enough. FALSE creates
    // the atom if it does not exist yet.
    const GdkAtom wanted = gdk_atom_intern(name, FALSE);
    return std::find(targets.begin(), targets.end(), wanted) != targets.end();
}

// Fetches one target's bytes. nullopt means the owner delivered nothing, which can happen even for
// a target it offered; GTK marks a failed transfer with a negative length.
std::optional<std::string> contents(GtkClipboard* clipboard, const char* target) {
    SelectionDataPtr data(
        gtk_clipboard_wait_for_contents(clipboard, gdk_atom_intern(target, FALSE)));
    if (!data) return std::nullopt;
    gint length = 0;
    const guchar* bytes = gtk_selection_data_get_data_with_length(data.get(), &length);
    if (bytes == nullptr || length < 0) return std::nullopt;
    std::string text(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
    // Some owners count a terminating NUL in the length.
    while (!text.empty() && text.back() == '\0') text.pop_back();
    return text;
}

class PixbufImage final : public ClipboardImage {
  public:
    // Takes over one reference to the pixbuf: decode_png adds one for it, and
    // gtk_clipboard_wait_for_image hands over its own.
    explicit PixbufImage(GdkPixbuf* pixbuf) : pixbuf_(pixbuf) {}

    bool empty() const override {
        return gdk_pixbuf_get_width(pixbuf_.get()) <= 0 ||
               gdk_pixbuf_get_height(pixbuf_.get()) <= 0;
    }

    // Encodes the whole PNG in memory before touching the disk, so an encoding failure leaves no
    // file behind.
    tl::expected<void, std::string> save_png(const std::string& path) const override {
        GError* raw_error = nullptr;
        gchar* png = nullptr;
        gsize size = 0;
        if (!gdk_pixbuf_save_to_buffer(pixbuf_.get(), &png, &size, "png", &raw_error, nullptr)) {
            GErrorPtr error(raw_error);
            return tl::unexpected(std::string(error ? error->message : "PNG encoding failed"));
        }
        // Frees the encoded buffer on the failure path as well as on success.
        const std::unique_ptr<gchar, decltype(&g_free)> owned(png, &g_free);
        constexpr int owner_only = 0600;
        // The consistent mode writes a temporary file and renames it over `path`, so a failed
        // write does not leave a half-written image there. A new file is readable and writable by
        // its owner alone.
        if (!g_file_set_contents_full(path.c_str(), png, static_cast<gssize>(size),
                                      G_FILE_SET_CONTENTS_CONSISTENT, owner_only, &raw_error)) {
            GErrorPtr error(raw_error);
            return tl::unexpected(std::string(error ? error->message : "writing failed"));
        }
        return {};
    }

  private:
    GObjectPtr<GdkPixbuf> pixbuf_;
};

tl::expected<GdkPixbuf*, std::string> decode_png(const std::string& bytes) {
    GError* raw_error = nullptr;
    GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type("png", &raw_error));
    if (loader &&
        gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(bytes.data()),
                                bytes.size(), &raw_error)) {
        // Closing ends the input, and this is where data that stops too early is reported, so its
        // error counts as a decoding failure.
        gdk_pixbuf_loader_close(loader.get(), &raw_error);
    } else if (loader) {
        // A loader must be closed before it is released. The write has already set raw_error, and
        // a GError must not be set twice, so the close gets no place for another.
        gdk_pixbuf_loader_close(loader.get(), nullptr);
    }
    // Covers a loader that could not be created too, so the loader is not null below.
    if (raw_error != nullptr) {
        GErrorPtr error(raw_error);
        return tl::unexpected(std::string(error->message));
    }
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
    if (pixbuf == nullptr) return tl::unexpected(std::string("the PNG data holds no image"));
    // The loader owns the pixbuf and is released on return; the extra reference keeps the pixbuf
    // alive for the caller, who must release it.
    return GDK_PIXBUF(g_object_ref(pixbuf));
}

}  // namespace

tl::expected<ClipboardFileList, std::string> clipboard_read_file_list() {
    GtkClipboard* clipboard = display_clipboard();
    if (clipboard == nullptr) return tl::unexpected(std::string("no display connection"));
    const auto targets = offered_targets(clipboard);
    if (targets.empty()) return tl::unexpected(std::string("the clipboard is empty"));
    // The URI list is preferred. If the owner offers it but then delivers nothing, the next format
    // is still tried before giving up.
    if (offers(targets, kUriListTarget)) {
        if (auto text = contents(clipboard, kUriListTarget)) {
            return ClipboardFileList{FileListFormat::uri_list, std::move(*text)};
        }
    }
    if (offers(targets, kGnomeCopiedFilesTarget)) {
        if (auto text = contents(clipboard, kGnomeCopiedFilesTarget)) {
            return ClipboardFileList{FileListFormat::gnome_copied_files, std::move(*text)};
        }
    }
    return tl::unexpected(std::string("the clipboard holds no file list"));
}

tl::expected<std::unique_ptr<ClipboardImage>, ClipboardImageError> clipboard_read_image() {
    using Kind = ClipboardImageError::Kind;
    GtkClipboard* clipboard = display_clipboard();
    if (clipboard == nullptr) {
        // This is the one failure of kind connection; save_pasted_image turns it into
        // clipboard_connection and the rest into read_image_failed.
        return tl::unexpected(ClipboardImageError{Kind::connection, "no display connection"});
    }
    const auto targets = offered_targets(clipboard);
    if (targets.empty()) {
        return tl::unexpected(ClipboardImageError{Kind::no_image, "the clipboard is empty"});
    }
    // PNG data is fetched and decoded here, and a failure in it ends the read with that reason.
    // Without a PNG target, GTK is asked to convert whichever image format the owner offers.
    if (offers(targets, kPngTarget)) {
        const auto bytes = contents(clipboard, kPngTarget);
        if (!bytes) {
            return tl::unexpected(
                ClipboardImageError{Kind::no_image, "the clipboard's owner sent no PNG data"});
        }
        auto pixbuf = decode_png(*bytes);
        if (!pixbuf) return tl::unexpected(ClipboardImageError{Kind::no_image, pixbuf.error()});
        return std::make_unique<PixbufImage>(*pixbuf);
    }
    GdkPixbuf* pixbuf = gtk_clipboard_wait_for_image(clipboard);
    if (pixbuf == nullptr) {
        return tl::unexpected(ClipboardImageError{Kind::no_image, "the clipboard holds no image"});
    }
    return std::make_unique<PixbufImage>(pixbuf);
}

void clipboard_write_text(const std::string& text) {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    // GTK copies the text, so `text` need not outlive the call.
    gtk_clipboard_set_text(clipboard, text.c_str(), static_cast<gint>(text.size()));
    // Hand the text to a clipboard manager, if one runs, so it outlives the Host.
    gtk_clipboard_set_can_store(clipboard, nullptr, 0);
}

}  // namespace tovak::platform
