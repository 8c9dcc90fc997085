// The main window's life: made hidden with its view, shown once the page has loaded, moved and
// maximised on the page's request, and closed only after the page has had its say.
#define G_LOG_DOMAIN "tovakmate"

#include <memory>

#include "platform/linux/main_window.h"
#include "platform/linux/web_app_gtk.h"

namespace tovak::platform::webview {

namespace {

// How long a page that was asked to close may take before its window is destroyed regardless.
constexpr guint kPageCloseTimeoutMs = 2000;

gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer) {
    app->last_press = ButtonPress{true, event->button, static_cast<gint>(event->x_root),
                                  static_cast<gint>(event->y_root), event->time};
    return FALSE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
    if (event == WEBKIT_LOAD_STARTED) {
        let_later_programs_use_gl();
    }
    if (event == WEBKIT_LOAD_FINISHED) {
        g_debug("main page loaded");
        show_main_window();
    }
}

void on_view_close(WebKitWebView*, gpointer) {
    if (app->window != nullptr) {
        gtk_widget_destroy(app->window);
    }
}

void on_window_destroy(GtkWidget*, gpointer) {
    if (app->close_timeout != 0) {
        g_source_remove(app->close_timeout);
        app->close_timeout = 0;
    }
    app->window = nullptr;
    app->view = nullptr;
    gtk_main_quit();
}

gboolean on_close_timeout(gpointer) {
    app->close_timeout = 0;
    if (app->window != nullptr) {
        gtk_widget_destroy(app->window);
    }
    return G_SOURCE_REMOVE;
}

// Closing the window asks the page first, so that it writes what it holds back (a streaming reply's
// last changes); the view's "close" then destroys the window. A page that does not answer in time
// is not waited for.
gboolean on_window_delete(GtkWidget*, GdkEvent*, gpointer) {
    if (app->view == nullptr || app->close_timeout != 0) {
        return FALSE;
    }
    app->close_timeout = g_timeout_add(kPageCloseTimeoutMs, on_close_timeout, nullptr);
    webkit_web_view_try_close(app->view);
    return TRUE;
}

GdkPixbuf* icon_pixbuf(const WindowConfig& window) {
    const auto size = static_cast<std::size_t>(window.icon_size);
    if (window.icon_size <= 0 || window.icon_rgba.size() != size * size * 4) {
        return nullptr;
    }
    // The pixbuf gets its own copy of the pixels.
    auto bytes = std::unique_ptr<GBytes, decltype(&g_bytes_unref)>(
        g_bytes_new(window.icon_rgba.data(), window.icon_rgba.size()), &g_bytes_unref);
    return gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, window.icon_size,
                                     window.icon_size, window.icon_size * 4);
}

}  // namespace

void show_main_window() {
    if (app->shown || app->window == nullptr) {
        return;
    }
    app->shown = true;
    gtk_window_present(GTK_WINDOW(app->window));
}

WebKitWebView* create_main_window(bool for_automation) {
    const WindowConfig& config = app->config->window;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), config.width, config.height);
    gtk_window_set_keep_above(GTK_WINDOW(window), config.keep_above);
    gtk_window_set_decorated(GTK_WINDOW(window), config.decorated);
    gtk_window_set_resizable(GTK_WINDOW(window), config.resizable);
    if (auto icon = adopt(icon_pixbuf(config))) {
        gtk_window_set_icon(GTK_WINDOW(window), icon.get());
    }

    auto* view = WEBKIT_WEB_VIEW(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "web-context", app->context.get(), "user-content-manager",
        app->content_manager.get(), "settings", app->settings.get(), "is-controlled-by-automation",
        for_automation ? TRUE : FALSE, nullptr));
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show(GTK_WIDGET(view));
    gtk_widget_grab_focus(GTK_WIDGET(view));

    g_signal_connect(view, "button-press-event", G_CALLBACK(on_button_press), nullptr);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
    judge_navigations(view);
    g_signal_connect(view, "close", G_CALLBACK(on_view_close), nullptr);
    take_foreign_file_drops(view);
    g_signal_connect(window, "delete-event", G_CALLBACK(on_window_delete), nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroy), nullptr);
    app->window = window;
    app->view = view;
    return view;
}

}  // namespace tovak::platform::webview

namespace tovak::platform {

using webview::app;

void begin_window_drag() {
    if (app == nullptr || app->window == nullptr || !app->last_press.valid) {
        return;
    }
    const webview::ButtonPress& press = app->last_press;
    gtk_window_begin_move_drag(GTK_WINDOW(app->window), static_cast<gint>(press.button),
                               press.x_root, press.y_root, press.time);
}

void toggle_window_maximized() {
    if (app == nullptr || app->window == nullptr) {
        return;
    }
    if (gtk_window_is_maximized(GTK_WINDOW(app->window))) {
        gtk_window_unmaximize(GTK_WINDOW(app->window));
    } else {
        gtk_window_maximize(GTK_WINDOW(app->window));
    }
}

GtkWindow* main_window_for_dialogs() {
    return app != nullptr && app->window != nullptr ? GTK_WINDOW(app->window) : nullptr;
}

}  // namespace tovak::platform
