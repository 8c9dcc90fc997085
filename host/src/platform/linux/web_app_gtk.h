// The running web app's state and the set-up steps of its window and web view, shared by the
// files of the GTK layer, one per concern: keeping GL drivers out (gl_drivers.cpp), the bridge's
// transport (bridge_transport_webkit.cpp), files dragged in (file_drop_gtk.cpp), the private
// scheme (app_scheme_webkit.cpp), what the window may show (navigation_webkit.cpp), the window's
// life (main_window_gtk.cpp) and WebDriver sessions (automation_webkit.cpp). webview_gtk.cpp puts
// them together in run_web_app(). Main thread only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>
#include <tl/expected.hpp>

#include "platform/linux/gobject_ptr.h"
#include "platform/platform.h"

namespace tovak::platform::webview {

// The last mouse press on the view: a window drag starts from it.
struct ButtonPress {
    bool valid = false;
    guint button = 0;
    gint x_root = 0;
    gint y_root = 0;
    guint32 time = 0;
};

struct App {
    const WebAppConfig* config = nullptr;
    GObjectPtr<WebKitWebContext> context;
    GObjectPtr<WebKitUserContentManager> content_manager;
    GObjectPtr<WebKitSettings> settings;
    GtkWidget* window = nullptr;  // owned by GTK once created
    WebKitWebView* view = nullptr;
    ButtonPress last_press;
    bool shown = false;
    guint close_timeout = 0;  // while the page is asked to close
};

// Set by run_web_app() for as long as it runs; nullptr otherwise.
inline App* app = nullptr;

// ---- gl_drivers.cpp ----
// Before GDK opens the display, while no other thread runs (setenv is not thread-safe).
void keep_gl_drivers_out();
// Once the web process runs.
void let_later_programs_use_gl();

// ---- bridge_transport_webkit.cpp ----
// Adds the page's and the bridge world's scripts and answers the bridge's messages.
tl::expected<void, std::string> install_bridge(WebKitUserContentManager* content_manager,
                                               const WebAppConfig& config);

// ---- file_drop_gtk.cpp ----
// Reads drags of files from other programs before the view sees them.
void take_foreign_file_drops(WebKitWebView* view);

// ---- app_scheme_webkit.cpp ----
// Serves the app's documents under config.scheme, a secure scheme.
void register_app_scheme(WebKitWebContext* context, const WebAppConfig& config);

// ---- navigation_webkit.cpp ----
// The document the main frame shows now is the app's own.
bool showing_app_document();
// Lets config.judge_navigation decide every navigation and new window of the view.
void judge_navigations(WebKitWebView* view);

// ---- main_window_gtk.cpp ----
// The main window with its web view, hidden. `for_automation` marks a view driven by WebDriver.
WebKitWebView* create_main_window(bool for_automation);
void show_main_window();

// ---- automation_webkit.cpp ----
// Test builds: WebDriver sessions get the main window as their browsing context.
void accept_automation(WebKitWebContext* context);

}  // namespace tovak::platform::webview
