// A stand-in for the MCP client: servers with fixed tools, or failing with a fixed error; it
// records what it was configured with and every call. Thread-safe.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "mcp/mcp_service.h"

namespace tovak::testing_support {

// A test sets the scene with serve(), fail() and answer(), the code under test uses the overridden
// methods, and the test then reads calls(), configured() and tested(). Tools and failures are kept
// by server name apart from the configuration, so they may be set before or after configure(). A
// server's tools are listed only once it is configured and enabled.
class FakeToolServers : public mcp::ToolServers {
  public:
    struct Call {
        std::string server;
        std::string tool;
        nlohmann::json arguments;
    };

    // Replaces the server's earlier list rather than adding to it.
    void serve(const std::string& server, std::vector<mcp::Tool> tools) {
        std::lock_guard lock(mutex_);
        tools_[server] = std::move(tools);
    }
    // The failure outranks tools given by serve() in both states() and tools(), and nothing here
    // clears it again.
    void fail(const std::string& server, mcp::McpError error) {
        std::lock_guard lock(mutex_);
        failures_[server] = std::move(error);
    }
    // An empty text brings back the default answer, which echoes the call.
    void answer(std::string text) {
        std::lock_guard lock(mutex_);
        answer_ = std::move(text);
    }

    // Replaces the whole list; a server left out counts as disabled from then on. Recorded calls,
    // tools and failures stay.
    void configure(std::vector<mcp::ServerConfig> servers) override {
        std::lock_guard lock(mutex_);
        configured_ = std::move(servers);
    }
    std::vector<std::pair<std::string, mcp::ServerState>> states() const override {
        std::lock_guard lock(mutex_);
        std::vector<std::pair<std::string, mcp::ServerState>> out;
        // One entry per configured server, in configuration order. A failure is looked up first
        // and shows even for a disabled server; a server that is disabled, or has no tools set,
        // keeps the default ServerState.
        for (const auto& config : configured_) {
            mcp::ServerState state;
            if (auto failed = failures_.find(config.name); failed != failures_.end()) {
                state.status = mcp::Status::failed;
                state.error = failed->second;
            } else if (auto tools = tools_.find(config.name);
                       config.enabled && tools != tools_.end()) {
                state.status = mcp::Status::ready;
                state.tools = tools->second;
            }
            out.emplace_back(config.name, state);
        }
        return out;
    }
    tl::expected<std::vector<mcp::Tool>, mcp::McpError> tools(const std::string& server) override {
        std::lock_guard lock(mutex_);
        // The failure comes before the enabled check, so a failing server reports its own error
        // even when it is not configured.
        if (auto failed = failures_.find(server); failed != failures_.end())
            return tl::unexpected(failed->second);
        if (!enabled(server)) return tl::unexpected(mcp::McpError{mcp::McpErrorCode::disabled});
        // For an enabled server that serve() never named, operator[] creates an empty entry, so
        // the result is an empty list and not an error.
        return tools_[server];
    }
    tl::expected<mcp::ToolResult, mcp::McpError> call_tool(const std::string& server,
                                                           const std::string& tool,
                                                           const nlohmann::json& arguments,
                                                           const mcp::CallOptions&) override {
        std::lock_guard lock(mutex_);
        // The check comes before the recording, so calls() holds only calls that were let through.
        if (!enabled(server)) return tl::unexpected(mcp::McpError{mcp::McpErrorCode::disabled});
        calls_.push_back({server, tool, arguments});
        mcp::ToolResult result;
        // Without a set answer the text is the tool's name and its compact JSON arguments, such as
        // read {"path":"a"}, so a test can see what arrived.
        result.text = answer_.empty() ? tool + " " + arguments.dump() : answer_;
        return result;
    }
    // Touches no shared member, so it needs no lock.
    std::string log(const std::string& server) const override { return "log of " + server; }
    // Works on the config passed in, which need not be configured or enabled, and reports ready
    // whatever fail() was told. A server without tools gets an empty list.
    mcp::McpHost::TestResult test(const mcp::ServerConfig& server) override {
        std::lock_guard lock(mutex_);
        tested_.push_back(server.name);
        mcp::McpHost::TestResult result;
        result.state.status = mcp::Status::ready;
        result.state.tools = tools_[server.name];
        return result;
    }

    std::vector<mcp::ServerConfig> configured() const {
        std::lock_guard lock(mutex_);
        return configured_;
    }
    // Returns a copy made under the lock, so the test can walk it while other threads go on
    // calling.
    std::vector<Call> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::vector<std::string> tested() const {
        std::lock_guard lock(mutex_);
        return tested_;
    }

  private:
    // The caller must already hold mutex_: it is not recursive, so locking it again here would
    // hang. The first config with the name decides, and an unknown name counts as disabled.
    bool enabled(const std::string& server) const {
        for (const auto& config : configured_) {
            if (config.name == server) return config.enabled;
        }
        return false;
    }

    // Mutable so that the const readers can lock it.
    mutable std::mutex mutex_;
    std::map<std::string, std::vector<mcp::Tool>> tools_;
    std::map<std::string, mcp::McpError> failures_;
    std::vector<mcp::ServerConfig> configured_;
    std::vector<Call> calls_;
    std::vector<std::string> tested_;
    std::string answer_;
};

// An annotation left as nullopt stays unset, which is a different case from false.
inline mcp::Tool fake_tool(std::string name, std::optional<bool> read_only,
                           std::optional<bool> destructive = std::nullopt) {
    mcp::Tool tool;
    tool.name = std::move(name);
    // Reads tool.name because the parameter has just been moved from.
    tool.description = "does " + tool.name;
    // An object schema with one string property, path, and nothing marked as required.
    tool.input_schema = {{"type", "object"}, {"properties", {{"path", {{"type", "string"}}}}}};
    tool.annotations.read_only = read_only;
    tool.annotations.destructive = destructive;
    return tool;
}

}  // namespace tovak::testing_support
