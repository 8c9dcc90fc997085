// Baseline for the Host start-up benchmark: a plain WebKitGTK window that loads the same Web UI
// files straight from the export folder (no asset table, no CSP, no bridge, no server scan).
// Usage: bare_window <web-ui export folder>. Prints "main page loaded" to stderr when loaded.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>

// Set by main before the scheme is registered. The handler reads it from here because it is
// registered without user data.
static std::string export_dir;

static void serve(WebKitURISchemeRequest* request, gpointer) {
    const std::string file = export_dir + webkit_uri_scheme_request_get_path(request);
    gchar* contents = nullptr;
    gsize size = 0;
    if (!g_file_get_contents(file.c_str(), &contents, &size, nullptr)) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // With no data passed, the type is guessed from the file name alone.
    gchar* type = g_content_type_guess(file.c_str(), nullptr, 0, nullptr);
    gchar* mime = g_content_type_get_mime_type(type);
    // The stream takes over the file's bytes and releases them with g_free, so they must not be
    // freed here. The request keeps its own reference to the stream, which is why ours can be
    // dropped right after finishing.
    GInputStream* stream =
        g_memory_input_stream_new_from_data(contents, static_cast<gssize>(size), g_free);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(size), mime);
    g_object_unref(stream);
    g_free(mime);
    g_free(type);
}

static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer window) {
    if (event == WEBKIT_LOAD_FINISHED) {
        std::fprintf(stderr, "main page loaded\n");
        gtk_widget_show(GTK_WIDGET(window));
    }
}

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: bare_window <web-ui export folder>\n");
        return 2;
    }
    export_dir = argv[1];
    gtk_init(nullptr, nullptr);
    // Either variable may be unset; the null then leaves WebKit to its default folder.
    const char* data = g_getenv("XDG_DATA_HOME");
    const char* cache = g_getenv("XDG_CACHE_HOME");
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", data, "base-cache-directory", cache, nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
    webkit_web_context_register_uri_scheme(context, "bare", serve, nullptr, nullptr);
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1080, 750);
    // The web context can only be given while the view is constructed, so it is passed here and
    // not set later.
    GtkWidget* view = GTK_WIDGET(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings, nullptr));
    gtk_container_add(GTK_CONTAINER(window), view);
    // Only the view is shown now. The window stays hidden until on_load_changed shows it.
    gtk_widget_show(view);
    // Connected before the load begins, so no load event is missed.
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), window);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bare://app/index.html");
    gtk_main();
    return 0;
}
