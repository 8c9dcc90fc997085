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

// Whether a drag of files from another program is over the view now.
bool files_over = false;

// The page never sees the drag itself, so it is told when one comes over the window and when
// it leaves (GTK sends a leave before the drop too), to show where the files would go.
void tell_page_files_over(bool over) {
    if (files_over == over) return;
    files_over = over;
    if (!showing_app_document() || !app->config->files_dragging_script) return;
    const std::string script = app->config->files_dragging_script(over);
    webkit_web_view_evaluate_javascript(app->view, script.c_str(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

gboolean on_drag_motion(GtkWidget* view, GdkDragContext* context, gint, gint, guint time,
                        gpointer) {
    if (!is_foreign_uri_drag(context)) return FALSE;
    g_signal_stop_emission_by_name(view, "drag-motion");
    gdk_drag_status(context, GDK_ACTION_COPY, time);
    tell_page_files_over(true);
    return TRUE;
}

void on_drag_leave(GtkWidget* view, GdkDragContext* context, guint, gpointer) {
    if (!is_foreign_uri_drag(context)) return;
    g_signal_stop_emission_by_name(view, "drag-leave");
    tell_page_files_over(false);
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
