// Files dragged in from other programs. WebKit would hand such a drop to the page as files it
// cannot name, or load a dropped file as the window's document. A drag from another program that
// offers a URI list is therefore read here, before WebKit's own handlers run (ours are connected
// to the view and stop the signals), and only the paths reach the page. Drags inside the page (no
// source widget is ours otherwise) stay WebKit's.
#include <string>

#include "platform/linux/web_app_gtk.h"

namespace tovak::platform::webview {

namespace {

GdkAtom uri_list_atom() { return gdk_atom_intern_static_string("text/uri-list"); }

bool is_foreign_uri_drag(GdkDragContext* context) {
    if (gtk_drag_get_source_widget(context) != nullptr) return false;
    for (GList* target = gdk_drag_context_list_targets(context); target != nullptr;
         target = target->next) {
        if (GDK_POINTER_TO_ATOM(target->data) == uri_list_atom()) return true;
    }
    return false;
}

gboolean on_drag_motion(GtkWidget* view, GdkDragContext* context, gint, gint, guint time,
                        gpointer) {
    if (!is_foreign_uri_drag(context)) return FALSE;
    g_signal_stop_emission_by_name(view, "drag-motion");
    gdk_drag_status(context, GDK_ACTION_COPY, time);
    return TRUE;
}

void on_drag_leave(GtkWidget* view, GdkDragContext* context, guint, gpointer) {
    if (is_foreign_uri_drag(context)) g_signal_stop_emission_by_name(view, "drag-leave");
}

gboolean on_drag_drop(GtkWidget* view, GdkDragContext* context, gint, gint, guint time, gpointer) {
    if (!is_foreign_uri_drag(context)) return FALSE;
    g_signal_stop_emission_by_name(view, "drag-drop");
    gtk_drag_get_data(view, context, uri_list_atom(), time);
    return TRUE;
}

void on_drag_data_received(GtkWidget* view, GdkDragContext* context, gint, gint,
                           GtkSelectionData* data, guint, guint time, gpointer) {
    if (!is_foreign_uri_drag(context)) return;
    g_signal_stop_emission_by_name(view, "drag-data-received");
    std::string uri_list;
    if (data != nullptr && gtk_selection_data_get_length(data) > 0) {
        const guchar* bytes = gtk_selection_data_get_data(data);
        uri_list.assign(reinterpret_cast<const char*>(bytes),
                        static_cast<std::size_t>(gtk_selection_data_get_length(data)));
    }
    gtk_drag_finish(context, !uri_list.empty(), FALSE, time);
    if (uri_list.empty() || !showing_app_document() || !app->config->dropped_files_script) return;
    const std::string script = app->config->dropped_files_script(uri_list);
    if (script.empty()) return;
    webkit_web_view_evaluate_javascript(app->view, script.c_str(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

}  // namespace

void take_foreign_file_drops(WebKitWebView* view) {
    g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), nullptr);
    g_signal_connect(view, "drag-leave", G_CALLBACK(on_drag_leave), nullptr);
    g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), nullptr);
    g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data_received), nullptr);
}

}  // namespace tovak::platform::webview
