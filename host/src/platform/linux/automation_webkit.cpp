// WebDriver sessions (test builds only): the session's browsing context is the main window,
// created for it and shown at once, since sessions need a shown window.
#include "platform/linux/web_app_gtk.h"

namespace tovak::platform::webview {

namespace {

WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer) {
    if (app->window != nullptr) {
        return nullptr;
    }
    WebKitWebView* view = create_main_window(true);
    show_main_window();
    return view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "tovakmate");
    webkit_application_info_set_version(info, TOVAK_VERSION_MAJOR, TOVAK_VERSION_MINOR,
                                        TOVAK_VERSION_PATCH);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view),
                     nullptr);
}

}  // namespace

void accept_automation(WebKitWebContext* context) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), nullptr);
}

}  // namespace tovak::platform::webview
