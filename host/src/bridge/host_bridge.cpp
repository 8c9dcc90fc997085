/*
 * Parses each message from the page, checks its shape and routes it by kind, passing the reply
 * along for the dispatcher to settle.
 */
#include "bridge/host_bridge.h"

#include <utility>

namespace tovak::bridge {

HostBridge::HostBridge(Dispatcher& dispatcher) : dispatcher_(dispatcher) {}

void HostBridge::handle_message(const std::string& message_json,
                                std::shared_ptr<platform::BridgeReply> reply) {
    // With exceptions off, bad JSON yields a discarded value, which is not an object and so ends
    // in the rejection below.
    const auto message = nlohmann::json::parse(message_json, nullptr, false);
    if (!message.is_object() || !message.contains("kind") || !message["kind"].is_string()) {
        reply->reject("malformed bridge message");
        return;
    }
    // Missing args become {}, but an explicit null or number passes through as it is.
    const auto args = message.value("args", nlohmann::json::object());
    const auto kind = message["kind"].get<std::string>();
    if (kind == "invoke" && message.contains("name") && message["name"].is_string()) {
        dispatcher_.dispatch(message["name"].get<std::string>(), args, std::move(reply));
    } else if (kind == "builtin" && message.contains("op") && message["op"].is_string()) {
        dispatcher_.dispatch_builtin(message["op"].get<std::string>(), args, std::move(reply));
    } else {
        reply->reject("malformed bridge message");
    }
}

}  // namespace tovak::bridge
