// JSON-RPC 2.0 over a channel: numbered requests with a time limit and cancellation
// (`notifications/cancelled`), progress notifications passed to the caller, and the server's own
// requests answered — at once on the reader's thread, or on a thread of their own for those that
// wait for the user.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <tl/expected.hpp>
#include <vector>

#include "mcp/channel.h"
#include "mcp/mcp_host.h"
#include "mcp/thread_set.h"

namespace tovak::mcp {

// A JSON-RPC error to answer a server's request with.
struct RpcError {
    int code;
    std::string message;
};
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

class RpcConnection {
  public:
    struct Handlers {
        using Answer = tl::expected<nlohmann::json, RpcError>;
        // A server's request that can be answered at once (the reader waits for it).
        std::function<Answer(const std::string& method, const nlohmann::json& params)> quick;
        // Requests that wait (for the user): answered on a thread of their own.
        std::function<bool(const std::string& method)> waits;
        std::function<Answer(const std::string& method, const nlohmann::json& params)> waiting;
        // A notification other than progress; must not block.
        std::function<void(const std::string& method, const nlohmann::json& params)> notification;
        // The connection ended by itself; called on the channel's thread.
        std::function<void(McpError why)> closed;
    };

    RpcConnection(std::unique_ptr<Channel> channel, Handlers handlers,
                  std::shared_ptr<RingLog> log);
    ~RpcConnection();
    RpcConnection(const RpcConnection&) = delete;
    RpcConnection& operator=(const RpcConnection&) = delete;

    tl::expected<void, McpError> open();

    struct RequestOptions {
        std::chrono::milliseconds timeout;
        CancelToken* cancel = nullptr;
        std::function<void(const Progress&)> on_progress = {};  // asks for progress when set
    };
    tl::expected<nlohmann::json, McpError> request(const std::string& method, nlohmann::json params,
                                                   const RequestOptions& options);
    tl::expected<void, McpError> notify(const std::string& method,
                                        nlohmann::json params = nlohmann::json::object());

    Channel& channel() { return *channel_; }

    // Ends the connection: every waiting request returns `connection_lost`.
    void close();

  private:
    struct Pending {
        std::optional<tl::expected<nlohmann::json, McpError>> outcome;
        std::function<void(const Progress&)> on_progress;
        std::chrono::steady_clock::time_point last_heard;  // sent, or its last progress
    };

    tl::expected<nlohmann::json, McpError> wait(long id, Pending& pending,
                                                const nlohmann::json& message,
                                                const RequestOptions& options,
                                                std::chrono::steady_clock::time_point started);
    void receive(nlohmann::json message);
    void receive_one(const nlohmann::json& message);
    void answer(const nlohmann::json& id, const std::string& method, const nlohmann::json& params);
    void reply(const nlohmann::json& id, const Handlers::Answer& answer);
    void settle(const nlohmann::json& id, tl::expected<nlohmann::json, McpError> outcome);
    void progress(const nlohmann::json& params);
    void lost(McpError why);
    void abandon(long id, const char* reason);

    std::unique_ptr<Channel> channel_;
    Handlers handlers_;
    std::shared_ptr<RingLog> log_;

    std::mutex mutex_;
    std::condition_variable changed_;
    long next_id_ = 1;
    std::map<long, std::shared_ptr<Pending>> pending_;
    std::optional<McpError> ended_;  // why the connection ended
    bool closed_ = false;
    ThreadSet answering_;
};

}  // namespace tovak::mcp
