#include "app/web_policy.h"

#include "common/text.h"

namespace tovak::app {

platform::NavigationVerdict judge_navigation(const platform::NavigationRequest& request,
                                             std::string_view app_origin) {
    using platform::NavigationVerdict;
    const std::string_view uri = request.uri;
    const bool app_document = uri.starts_with(app_origin) && uri.size() > app_origin.size() &&
                              uri[app_origin.size()] == '/';
    // The empty document a new view starts with (WebDriver sessions load it first); it holds
    // nothing and the bridge does not answer it.
    if (app_document || uri == "about:blank") {
        return request.new_window ? NavigationVerdict::refuse : NavigationVerdict::show;
    }
    const bool web_address = common::starts_with_ignoring_ascii_case(uri, "https://") ||
                             common::starts_with_ignoring_ascii_case(uri, "http://");
    return web_address && request.user_gesture ? NavigationVerdict::open_in_browser
                                               : NavigationVerdict::refuse;
}

std::string content_policy_after_scripts(const ContentPolicySources& sources) {
    // Images and audio of a reply may come from the web, but the renderer loads such a source
    // only when the user asks for it. Styles: React and the drag-and-drop list set inline ones;
    // markup from replies is never interpreted, so no foreign style element can appear.
    // html-to-image needs base-uri 'self' for its snapshots.
    return "default-src 'self'; connect-src 'self' " + sources.server_origin +
           "; img-src 'self' data: blob: http: https:; media-src 'self' data: blob: http: https:"
           "; style-src 'self' 'unsafe-inline'; font-src 'self' data:; frame-src " +
           sources.frame_src +
           "; frame-ancestors 'none'; object-src 'none'; base-uri 'self'; form-action 'none'";
}

}  // namespace tovak::app
