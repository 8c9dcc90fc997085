// One configured server through its lifetime: started lazily or at once, initialized, its tools
// listed (again when it says they changed), restarted with backoff after a crash within a bound,
// and stopped. Every start runs on the session's own thread; callers wait for its outcome.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mcp/mcp_host.h"
#include "mcp/ring_log.h"
#include "mcp/rpc.h"

namespace tovak::mcp {

// The protocol revisions we speak, newest first; the first is what we ask for.
inline constexpr const char* kProtocolVersions[] = {"2025-11-25", "2025-06-18"};

class ServerSession {
  public:
    ServerSession(ServerConfig config, std::shared_ptr<const ServerRequests> requests,
                  HostOptions options);
    ~ServerSession();
    ServerSession(const ServerSession&) = delete;
    ServerSession& operator=(const ServerSession&) = delete;

    const std::string& name() const { return name_; }
    // True when `config` runs the same server (program, address, environment, enabled), so
    // the rest (roots, time limit, when to start) can change without a new process.
    bool same_launch(const ServerConfig& config) const;
    void update(ServerConfig config);

    void start_in_background();
    ServerState state() const;
    tl::expected<std::vector<Tool>, McpError> tools();
    tl::expected<ToolResult, McpError> call(const std::string& tool,
                                            const nlohmann::json& arguments,
                                            const CallOptions& options);
    std::string log() const { return log_->text(); }
    void stop();

  private:
    struct Launched {
        std::shared_ptr<RpcConnection> connection;
        std::string protocol_version;
        std::vector<Tool> tools = {};
        std::string server_name = {}, server_version = {};
    };

    void supervise();
    tl::expected<Launched, McpError> launch(const ServerConfig& config, std::uint64_t generation);
    void finish_launch(tl::expected<Launched, McpError> outcome);
    void refresh_tools(std::unique_lock<std::mutex>& lock);
    RpcConnection::Handlers handlers(std::uint64_t generation);
    RpcConnection::Handlers::Answer ask_caller(const std::string& method,
                                               const nlohmann::json& params);
    nlohmann::json roots() const;
    void crashed(std::uint64_t generation, McpError why);
    void schedule_restart();
    tl::expected<std::shared_ptr<RpcConnection>, McpError> ensure_ready();
    bool lists_tool(const std::string& tool) const;

    const std::string name_;
    const std::shared_ptr<const ServerRequests> requests_;
    const HostOptions options_;
    const std::shared_ptr<RingLog> log_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    ServerConfig config_;
    Status status_ = Status::stopped;
    std::optional<McpError> error_;
    std::vector<Tool> tools_;
    std::string protocol_version_, server_name_, server_version_;
    int restarts_ = 0;
    std::shared_ptr<RpcConnection> connection_;
    std::shared_ptr<RpcConnection> launching_;  // closed by `stop` to end a start at once
    std::vector<std::shared_ptr<RpcConnection>> retired_;  // closed on the session's thread
    std::uint64_t generation_ = 0;                         // of the current connection
    std::uint64_t attempts_done_ = 0;
    bool start_wanted_ = false;
    bool refresh_wanted_ = false;
    std::optional<std::chrono::steady_clock::time_point> restart_at_;
    bool quit_ = false;
    std::thread supervisor_;
};

}  // namespace tovak::mcp
