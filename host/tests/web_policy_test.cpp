#include "app/web_policy.h"

#include <gtest/gtest.h>

namespace tovak::app {
namespace {

using platform::NavigationRequest;
using platform::NavigationVerdict;

TEST(JudgeNavigationTest, ShowsOnlyTheAppAndHandsFollowedWebLinksToTheBrowser) {
    const struct {
        NavigationRequest request;
        NavigationVerdict verdict;
    } cases[] = {
        {{"tovak://app/index.html", false, false}, NavigationVerdict::show},
        {{"tovak://app/index.html#/chat", false, true}, NavigationVerdict::show},
        // The app never opens a second window of itself.
        {{"tovak://app/index.html", true, true}, NavigationVerdict::refuse},
        // Look-alikes of the app's origin.
        {{"tovak://app.evil/index.html", false, false}, NavigationVerdict::refuse},
        {{"tovak://application/x", false, true}, NavigationVerdict::refuse},
        {{"tovak://app", false, false}, NavigationVerdict::refuse},
        // Links the user followed: "更新", "web@", a reply's links, in the window or a new one.
        {{"https://example.com/release", true, true}, NavigationVerdict::open_in_browser},
        {{"HTTP://example.com/", false, true}, NavigationVerdict::open_in_browser},
        // Nobody asked for these: a script or a frame moving the window away.
        {{"https://example.com/", false, false}, NavigationVerdict::refuse},
        {{"http://127.0.0.1:8080/", true, false}, NavigationVerdict::refuse},
        // Never in the window and never handed on: a dropped file, inline documents, scripts.
        {{"file:///home/u/secret.txt", false, true}, NavigationVerdict::refuse},
        {{"data:text/html,<script>1</script>", false, true}, NavigationVerdict::refuse},
        {{"javascript:alert(1)", false, true}, NavigationVerdict::refuse},
        {{"about:blank", false, false}, NavigationVerdict::show},
        {{"about:srcdoc", false, false}, NavigationVerdict::refuse},
        {{"mailto:a@b.c", true, true}, NavigationVerdict::refuse},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(judge_navigation(c.request, "tovak://app"), c.verdict)
            << c.request.uri << " new_window=" << c.request.new_window
            << " gesture=" << c.request.user_gesture;
    }
}

TEST(ContentPolicyTest, AllowsTheServerAndNoFramesObjectsOrForms) {
    const std::string policy =
        content_policy_after_scripts({.server_origin = "http://127.0.0.1:4321"});
    for (const char* directive :
         {"default-src 'self'", "connect-src 'self' http://127.0.0.1:4321;", "frame-src 'none'",
          "frame-ancestors 'none'", "object-src 'none'", "form-action 'none'", "base-uri 'self'"}) {
        EXPECT_NE(policy.find(directive), std::string::npos) << directive << " in " << policy;
    }
    EXPECT_EQ(policy.find("script-src"), std::string::npos) << "each page brings its own";
    EXPECT_EQ(policy.find("unsafe-eval"), std::string::npos);
}

}  // namespace
}  // namespace tovak::app
