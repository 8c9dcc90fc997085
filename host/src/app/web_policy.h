// What the app's window may show and load: the navigation rule and the content security policy.
#pragma once

#include <string>
#include <string_view>

#include "platform/platform.h"

namespace tovak::app {

// Only documents of `app_origin` (and the empty about:blank) are shown, and never in a new
// window; an http(s) link the user
// followed opens in the system browser instead. Everything else (file: from a drop, data:,
// javascript:, about:, other schemes, navigations no user started) is refused.
platform::NavigationVerdict judge_navigation(const platform::NavigationRequest& request,
                                             std::string_view app_origin);

struct ContentPolicySources {
    // Where the local agent server answers, e.g. "http://127.0.0.1:29210".
    std::string server_origin;
    // Value of frame-src; "'none'" except in tests of the other defences.
    std::string frame_src = "'none'";
};

// Every directive but script-src, which each page brings with the hashes of its inline scripts.
std::string content_policy_after_scripts(const ContentPolicySources& sources);

}  // namespace tovak::app
