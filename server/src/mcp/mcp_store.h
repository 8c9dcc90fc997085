// The user's MCP servers in the server's database: each server's configuration, whether the user
// allowed it to ask our model (sampling), what launch the user confirmed, the per-tool approval
// choices and the log of tool calls. Backups leave these tables out: a restored backup brings no
// server that could start.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mcp/mcp_host.h"
#include "storage/database.h"

namespace tovak::mcp {

struct StoredServer {
    ServerConfig config;
    bool sampling_allowed = false;
    // `launch_fingerprint` of the launch the user confirmed; empty when never confirmed.
    std::string confirmed_launch;

    // The user confirmed exactly what would start now.
    bool confirmed() const;
};

// "总是允许" lets a tool run without asking (the trust policy's own confirmations still apply);
// "每次询问" asks before every call that its annotations do not show to be harmless.
enum class ToolChoice { Default, AlwaysAllow, AlwaysAsk };

struct CallLogEntry {
    std::chrono::system_clock::time_point at;
    std::string server;
    std::string tool;
    std::string outcome;    // "完成", "失败：…", "已拒绝：…", "等待确认"
    std::string arguments;  // JSON with secret-looking values masked
};

class McpStore {
  public:
    static constexpr std::size_t kKeptCalls = 500;

    explicit McpStore(storage::Database& db) : db_(db) {}

    storage::Result<std::vector<StoredServer>> servers();
    storage::Result<std::optional<StoredServer>> server(const std::string& name);
    // Adds or replaces the server of that name (an existing one keeps its place in the list;
    // its tool choices go when what it starts changed).
    storage::Result<void> save(const StoredServer& server);
    // Removes the server and its tool choices; false when there was none.
    storage::Result<bool> remove(const std::string& name);

    // What the client is handed: every server, enabled only when the user switched it on and
    // confirmed exactly what it starts.
    storage::Result<std::vector<ServerConfig>> runnable();

    storage::Result<ToolChoice> tool_choice(const std::string& server, const std::string& tool);
    storage::Result<void> set_tool_choice(const std::string& server, const std::string& tool,
                                          ToolChoice choice);

    // Keeps the newest `kKeptCalls` calls.
    storage::Result<void> log_call(const CallLogEntry& entry);
    // The newest calls, of one server or (`server` empty) of all.
    storage::Result<std::vector<CallLogEntry>> calls(std::size_t newest,
                                                     const std::string& server = {});

  private:
    storage::Result<void> ensure_schema();

    storage::Database& db_;
};

std::string_view choice_name(ToolChoice choice);  // "default", "always", "ask"
std::optional<ToolChoice> choice_from_name(std::string_view name);

// A call's arguments as they may be logged: values whose key or form looks secret masked, long
// texts cut.
std::string arguments_for_log(const nlohmann::json& arguments);

}  // namespace tovak::mcp
