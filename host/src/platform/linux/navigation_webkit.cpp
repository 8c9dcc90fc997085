// What the window shows: every navigation of a frame and every request for a new window is put
// to the app's judge; only what it lets the main frame show is loaded.
#define G_LOG_DOMAIN "tovakmate"

#include <cstring>
#include <string>
#include <utility>

#include "platform/linux/web_app_gtk.h"

namespace tovak::platform::webview {

namespace {

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
    // Response decisions carry no navigation action, so the cast below would not fit them; FALSE
    // leaves them to WebKit's default handling.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        return FALSE;
    }
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    NavigationRequest request{
        .uri = uri != nullptr ? uri : "",
        .new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION,
        .user_gesture = webkit_navigation_action_is_user_gesture(action) != FALSE,
    };
    switch (app->config->judge_navigation(request)) {
        case NavigationVerdict::show:
            // A new window is never granted: even with a show verdict it falls through to the
            // ignore below.
            if (!request.new_window) {
                webkit_policy_decision_use(decision);
                return TRUE;
            }
            break;
        case NavigationVerdict::open_in_browser:
            if (auto opened = open_in_browser(request.uri); !opened) {
                g_warning("cannot open %s: %s", request.uri.c_str(), opened.error().c_str());
            }
            break;
        case NavigationVerdict::refuse:
            g_debug("navigation to %s refused", request.uri.c_str());
            break;
    }
    // Reached by refused requests, by those handed to the browser, whether or not that worked, and
    // by new windows. TRUE tells WebKit the decision has been made here.
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

}  // namespace

bool showing_app_document() {
    if (app->view == nullptr) return false;
    const gchar* uri = webkit_web_view_get_uri(app->view);
    const std::string& origin = app->config->app_origin;
    return uri != nullptr && std::strncmp(uri, origin.c_str(), origin.size()) == 0 &&
           uri[origin.size()] == '/';
}

void judge_navigations(WebKitWebView* view) {
    // Has to be connected before the first load for that load to be judged too.
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
}

}  // namespace tovak::platform::webview

namespace tovak::platform {

tl::expected<void, std::string> open_in_browser(const std::string& uri) {
    GError* raw_error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &raw_error)) {
        // The message is copied before the error that owns it is cleared.
        std::string message = raw_error != nullptr ? raw_error->message : "no application";
        g_clear_error(&raw_error);
        return tl::unexpected(std::move(message));
    }
    return {};
}

}  // namespace tovak::platform
