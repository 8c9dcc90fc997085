// The user's MCP servers as the rest of the server uses them: the stored configuration kept in
// step with the running client, the tools offered to Agent runs (named for the model), calls
// with their log, and the user's texts for the client's errors.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "mcp/mcp_host.h"
#include "mcp/mcp_store.h"
#include "mcp/server_asks.h"
#include "ports/model_client.h"

namespace tovak::mcp {

// What the service needs of the client; `McpHost` is the real one (`client_of`).
class ToolServers {
  public:
    virtual ~ToolServers() = default;
    virtual void configure(std::vector<ServerConfig> servers) = 0;
    virtual std::vector<std::pair<std::string, ServerState>> states() const = 0;
    virtual tl::expected<std::vector<Tool>, McpError> tools(const std::string& server) = 0;
    virtual tl::expected<ToolResult, McpError> call_tool(const std::string& server,
                                                         const std::string& tool,
                                                         const nlohmann::json& arguments,
                                                         const CallOptions& options) = 0;
    virtual std::string log(const std::string& server) const = 0;
    virtual McpHost::TestResult test(const ServerConfig& server) = 0;
};

std::unique_ptr<ToolServers> client_of(McpHost& host);

// The name a model calls a server's tool by: "<server>__<tool>", only [a-zA-Z0-9_-] (others
// become "_"), at most 64 characters; a longer or changed name ends in a hash of the original
// pair, so that it stays the same across runs and two tools never share one.
std::string agent_tool_name(const std::string& server, const std::string& tool);

struct OfferedTool {
    std::string name;  // agent_tool_name
    std::string server;
    Tool tool;
};

struct Unavailable {
    std::string server;
    std::string why;  // a sentence for the user
};

struct Offer {
    std::vector<OfferedTool> tools;
    std::vector<Unavailable> unavailable;
};

// The user's text for a client error.
std::string error_text(const McpError& error);

// The answers the client gives its servers: roots come with each server's configuration;
// sampling is refused unless the user allowed it for that server, and then waits for the
// user's click in the reply before it goes to the user's model; forms go to the reply.
ServerRequests server_requests(storage::Database& db, ServerAsks& asks, ports::ModelClient& model);

// The folder a written root stands for, or why the user may not hand it to a server (the rule
// every path the server touches follows: inside the home folder, nothing hidden, none of the
// app's own data).
using RootRule = std::function<tl::expected<std::string, std::string>(std::string_view written)>;

class McpService {
  public:
    McpService(storage::Database& db, ToolServers& client, ServerAsks& asks, RootRule root_rule)
        : db_(db), client_(client), asks_(asks), root_rule_(std::move(root_rule)) {}

    storage::Database& db() { return db_; }
    ToolServers& client() { return client_; }
    ServerAsks& asks() { return asks_; }

    // Hands the client the servers as stored now (only confirmed ones enabled), each with the
    // roots that still pass the rule: a folder replaced by a link since it was allowed is left out.
    void reconfigure();

    // The folders the written roots stand for; the error names the first one refused and why.
    tl::expected<std::vector<std::string>, std::string> checked_roots(
        const std::vector<std::string>& written) const;

    // Saves imported servers, confirmed as they stand or not; one that replaces a stored server
    // of the same name keeps its switches, roots and time limit, and loses its tools' "总是允许"
    // when what it starts changed. Then reconfigures.
    storage::Result<void> save_imported(const std::vector<ServerConfig>& servers, bool confirmed);

    // The tools of every enabled server (lazy ones start now), and the servers that cannot
    // offer theirs with the reason.
    Offer offer();

    // Whether the tool runs without asking: the user chose "总是允许", or it says it only
    // reads and the user did not choose "每次询问".
    bool harmless(const std::string& server, const Tool& tool);

    // Calls the tool and logs the call (arguments with secret-looking values masked).
    tl::expected<ToolResult, McpError> call(const std::string& server, const std::string& tool,
                                            const nlohmann::json& arguments,
                                            const CallOptions& options);

    // Logs a call that did not run (refused, waiting for a confirmation).
    void log_unrun(const std::string& server, const std::string& tool,
                   const nlohmann::json& arguments, const std::string& outcome);

    // The server's state as the client reports it; stopped when the client does not know it.
    ServerState state_of(const std::string& server);

  private:
    storage::Database& db_;
    ToolServers& client_;
    ServerAsks& asks_;
    RootRule root_rule_;
    std::mutex configure_mutex_;
};

}  // namespace tovak::mcp
