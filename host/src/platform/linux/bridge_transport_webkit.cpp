// The bridge's transport: the page's scripts, a message handler with replies in a script world
// of its own, and each page promise settled through a kept WebKitScriptMessageReply.
#include <memory>
#include <string>
#include <vector>

#include "platform/linux/web_app_gtk.h"

namespace tovak::platform::webview {

namespace {

// Settles one page promise at most once: the first resolve_json or reject wins and later calls do
// nothing. It can be kept after the signal handler returns, so the answer may come later.
class WebKitBridgeReply final : public BridgeReply {
  public:
    // Both arguments are borrowed from the signal, so each gets a reference of its own that lasts
    // until the answer is given.
    WebKitBridgeReply(WebKitScriptMessageReply* reply, JSCContext* context)
        : reply_(webkit_script_message_reply_ref(reply)),
          context_(JSC_CONTEXT(g_object_ref(context))) {}

    ~WebKitBridgeReply() override {
        // Without this, a reply dropped unanswered would leave the page's promise pending; it is
        // rejected instead.
        if (!settled_) {
            webkit_script_message_reply_return_error_message(reply_, "the call was dropped");
        }
        webkit_script_message_reply_unref(reply_);
    }

    WebKitBridgeReply(const WebKitBridgeReply&) = delete;
    WebKitBridgeReply& operator=(const WebKitBridgeReply&) = delete;

    void resolve_json(const std::string& json) override {
        if (settled_) {
            return;
        }
        settled_ = true;
        // The JSON is parsed in the context the call came from, so the page receives a value
        // rather than a text: {"a":1} arrives as an object.
        auto value = adopt(jsc_value_new_from_json(context_.get(), json.c_str()));
        webkit_script_message_reply_return_value(reply_, value.get());
    }

    void reject(const std::string& message) override {
        if (settled_) {
            return;
        }
        settled_ = true;
        webkit_script_message_reply_return_error_message(reply_, message.c_str());
    }

  private:
    WebKitScriptMessageReply* reply_;
    GObjectPtr<JSCContext> context_;
    bool settled_ = false;
};

// Returning TRUE tells WebKit the message is handled, also when the answer is still to come
// through the kept reply.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer) {
    // Only the relay in the top frame's bridge world posts here; a message that arrives while
    // the main frame is elsewhere (a navigation under way) is not answered.
    if (!showing_app_document()) {
        webkit_script_message_reply_return_error_message(
            reply, "the bridge answers only the app's own page");
        return TRUE;
    }
    // A string is passed on as its bare text, while other values are serialized: an object {a: 1}
    // becomes {"a":1}. A value with no JSON form can give null, which becomes an empty message.
    // Both calls return memory that g_free must release.
    gchar* text =
        jsc_value_is_string(value) ? jsc_value_to_string(value) : jsc_value_to_json(value, 0);
    std::string message = text != nullptr ? text : "";
    g_free(text);
    // Ownership is shared with whatever the handler stores; when the last holder lets go without
    // settling, the destructor rejects the promise.
    app->config->on_bridge_message(
        message, std::make_shared<WebKitBridgeReply>(reply, jsc_value_get_context(value)));
    return TRUE;
}

// Injected into the top frame at document start; `world` nullptr is the page's own.
void add_scripts(WebKitUserContentManager* content_manager, const std::vector<std::string>& sources,
                 const char* world) {
    for (const auto& source : sources) {
        constexpr auto frames = WEBKIT_USER_CONTENT_INJECT_TOP_FRAME;
        constexpr auto time = WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START;
        WebKitUserScript* script =
            world == nullptr
                ? webkit_user_script_new(source.c_str(), frames, time, nullptr, nullptr)
                : webkit_user_script_new_for_world(source.c_str(), frames, time, world, nullptr,
                                                   nullptr);
        webkit_user_content_manager_add_script(content_manager, script);
        // The content manager holds its own reference to the script, so the local one is released.
        webkit_user_script_unref(script);
    }
}

}  // namespace

tl::expected<void, std::string> install_bridge(WebKitUserContentManager* content_manager,
                                               const WebAppConfig& config) {
    add_scripts(content_manager, config.document_start_scripts, nullptr);
    add_scripts(content_manager, config.bridge_world_scripts, config.bridge_world.c_str());
    // Registration ties the handler to the bridge world, so scripts in the page's own world do not
    // see it. The world name must match the one the relay is added under above.
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(
            content_manager, config.bridge_name.c_str(), config.bridge_world.c_str())) {
        return tl::unexpected("cannot register the bridge handler " + config.bridge_name);
    }
    // The signal's detail limits the callback to this handler's messages: a bridge_name of "tovak"
    // gives "script-message-with-reply-received::tovak".
    const std::string signal = "script-message-with-reply-received::" + config.bridge_name;
    g_signal_connect(content_manager, signal.c_str(), G_CALLBACK(on_script_message), nullptr);
    return {};
}

}  // namespace tovak::platform::webview
