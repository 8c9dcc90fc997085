// One connection to one server, carrying JSON-RPC messages both ways: a child process over its
// stdin and stdout, or an HTTP endpoint. The JSON-RPC layer above it matches answers to requests.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <tl/expected.hpp>

#include "mcp/mcp_host.h"
#include "mcp/ring_log.h"

namespace tovak::mcp {

// The largest message read from a server; a longer line or event is skipped and logged.
inline constexpr std::size_t kMessageBound = 32 * 1024 * 1024;

struct ChannelEvents {
    // A message from the server; called on the channel's own thread, one at a time per stream.
    std::function<void(nlohmann::json message)> message;
    // The request with this id cannot be answered (its HTTP request failed).
    std::function<void(const nlohmann::json& id, McpError why)> request_failed;
    // The connection ended by itself (the process exited, the session ended); called once,
    // never after `close`.
    std::function<void(McpError why)> closed;
};

class Channel {
  public:
    virtual ~Channel() = default;

    virtual tl::expected<void, McpError> open(ChannelEvents events) = 0;
    virtual tl::expected<void, McpError> send(const nlohmann::json& message) = 0;
    // The protocol version agreed in `initialize`, carried by every later request.
    virtual void agreed(const std::string& protocol_version) = 0;
    // `notifications/initialized` has been sent: the session is set up from here on.
    virtual void initialized() = 0;
    // Ends the connection and waits for the channel's threads; no event is called afterwards.
    virtual void close() = 0;
};

std::unique_ptr<Channel> make_stdio_channel(const ServerConfig& config,
                                            std::shared_ptr<RingLog> log);
std::unique_ptr<Channel> make_http_channel(const ServerConfig& config,
                                           std::shared_ptr<RingLog> log);

}  // namespace tovak::mcp
