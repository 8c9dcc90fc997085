// The scripts the Host runs in the page, run here in JavaScriptCore with a recording document.
#include "bridge/page_script.h"

#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

// Runs `script` after a stand-in for the page's document; what was dispatched, as JSON.
nlohmann::json dispatched_by(const std::string& script) {
    JSCContext* context = jsc_context_new();
    const char* page = R"JS(
      var dispatched = [];
      class CustomEvent { constructor(type, init) { this.type = type; this.detail = init.detail; } }
      var document = { dispatchEvent: (event) => dispatched.push([event.type, event.detail]) };
    )JS";
    g_object_unref(jsc_context_evaluate(context, page, -1));
    g_object_unref(
        jsc_context_evaluate(context, script.c_str(), static_cast<gssize>(script.size())));
    std::string failure;
    if (JSCException* exception = jsc_context_get_exception(context))
        failure = jsc_exception_get_message(exception);
    JSCValue* result = jsc_context_evaluate(context, "JSON.stringify(dispatched)", -1);
    gchar* text = jsc_value_to_string(result);
    nlohmann::json out = nlohmann::json::parse(text);
    g_free(text);
    g_object_unref(result);
    g_object_unref(context);
    EXPECT_EQ(failure, "") << script;
    return out;
}

TEST(FilesDroppedScriptTest, AnyPathReachesThePageAsItIs) {
    const std::vector<std::string> paths = {
        "/home/u/中文 名.txt",
        "/tmp/quote\"and'apostrophe`and${x}",
        "/tmp/back\\slash",
        "/tmp/line\nbreak\rand\ttab",
        "/tmp/</script><script>alert(1)</script>",
        "/tmp/line\u2028separator\u2029paragraph",
        "/tmp/'); document.title = 'owned'; ('",
    };
    const nlohmann::json got = dispatched_by(tovak::bridge::files_dropped_script(paths));
    ASSERT_EQ(got.size(), 1u) << got;
    EXPECT_EQ(got[0][0], "tovak-files-dropped");
    // The detail is a text, as every message between the Host's scripts and the page is.
    ASSERT_TRUE(got[0][1].is_string()) << got;
    EXPECT_EQ(nlohmann::json::parse(got[0][1].get<std::string>()).get<std::vector<std::string>>(),
              paths);
}

TEST(FilesDroppedScriptTest, TheScriptNeverHoldsACharacterThatCouldEndItsText) {
    const std::string script =
        tovak::bridge::files_dropped_script({"</script>", "a\u2028b", "c\u2029d", "e\nf"});
    for (const std::string_view unsafe : {"</", "\u2028", "\u2029", "\n"})
        EXPECT_EQ(script.find(unsafe), std::string::npos) << unsafe;
}

}  // namespace
