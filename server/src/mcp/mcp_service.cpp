/*
 * Joins the stored MCP servers to the running client and to the model. reconfigure() reads the
 * runnable servers from McpStore, drops roots that no longer pass the rule and hands the rest to
 * the client; save_imported() writes first and then goes through it. offer() lists the client's
 * tools under model-facing names, while call() takes a tool's own name and records the outcome
 * through log_unrun(). server_requests() builds the callbacks that answer what servers ask for
 * themselves.
 */
#include "mcp/mcp_service.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <set>

#include "mcp/mcp_config.h"
#include "util/log.h"
#include "util/text.h"

namespace tovak::mcp {

namespace {

constexpr std::size_t kMaxToolName = 64;
constexpr std::size_t kHashChars = 8;
// Providers take a bounded number of tools; the command families need room beside these.
constexpr std::size_t kMaxOfferedTools = 100;

// 32-bit FNV-1a, relying on unsigned overflow to wrap. The result ends up in tool names, so other
// constants, or std::hash with its unspecified values, would change the names agent_tool_name()
// gives.
std::uint32_t fnv1a(std::string_view text) {
    std::uint32_t hash = 2166136261u;
    for (char c : text) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 16777619u;
    }
    return hash;
}

// Works byte by byte, so the length stays the same and a character of three UTF-8 bytes becomes
// "___". The 0x80 test is needed because isalnum follows the C locale, which may accept higher
// bytes.
std::string sanitized(std::string_view text) {
    std::string out;
    for (char c : text) {
        const bool kept = std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
        out.push_back(kept && static_cast<unsigned char>(c) < 0x80 ? c : '_');
    }
    return out;
}

// The request a server's sampling becomes: its system prompt and the text of its messages.
ports::ModelRequest model_request(const nlohmann::json& params) {
    ports::ModelRequest request;
    if (const auto system = params.find("systemPrompt");
        system != params.end() && system->is_string())
        request.messages.push_back({"system", system->get<std::string>()});
    for (const auto& message : params.value("messages", nlohmann::json::array())) {
        if (!message.is_object()) continue;
        const nlohmann::json content = message.value("content", nlohmann::json::object());
        // Every role but "assistant" becomes "user", so a message marked "system" cannot add a
        // system prompt; that comes from systemPrompt alone.
        const std::string role =
            message.value("role", "user") == "assistant" ? "assistant" : "user";
        if (content.is_object() && content.value("type", "") == "text")
            request.messages.push_back({role, content.value("text", "")});
    }
    return request;
}

}  // namespace

// The callbacks hold db, asks and model by reference, so all three must outlive the returned
// object and its copies.
ServerRequests server_requests(storage::Database& db, ServerAsks& asks, ports::ModelClient& model) {
    ServerRequests requests;
    requests.sampling =
        [&db, &asks, &model](
            const std::string& server,
            const nlohmann::json& params) -> tl::expected<nlohmann::json, std::string> {
        // Read again for each request, so a changed switch counts from the next one. A failed
        // read, an unknown server and a switch left off all end in the same refusal.
        auto stored = McpStore(db).server(server);
        if (!stored || !*stored || !(*stored)->sampling_allowed)
            return tl::unexpected(
                std::string("the user has not allowed this server to use the model"));
        return asks.sample(server, params, [&model](const nlohmann::json& asked) {
            return model.ask(model_request(asked));
        });
    };
    requests.elicitation = [&asks](const std::string& server, const nlohmann::json& params)
        -> tl::expected<nlohmann::json, std::string> { return asks.elicit(server, params); };
    return requests;
}

std::string agent_tool_name(const std::string& server, const std::string& tool) {
    const std::string original = server + "__" + tool;
    const std::string name = sanitized(original);
    // "git" and "status" give "git__status" unchanged. Servers "a.b" and "a_b" with a tool "x"
    // would both come to "a_b__x"; only the first was altered, so only it gets a hash.
    if (name == original && name.size() <= kMaxToolName) return name;
    char hash[kHashChars + 1];
    std::snprintf(hash, sizeof hash, "%08x", fnv1a(original));
    // Keeps at most 64 - 8 - 1 = 55 characters, then adds "_" and eight digits, 64 in all. The
    // zero padding above holds the suffix at that fixed length.
    return name.substr(0, std::min(name.size(), kMaxToolName - kHashChars - 1)) + "_" + hash;
}

std::string error_text(const McpError& error) {
    const std::string detail =
        error.detail.empty() ? std::string() : "：" + util::ellipsize(error.detail, 300);
    switch (error.code) {
        case McpErrorCode::unknown_server:
            return "没有这个MCP服务";
        case McpErrorCode::disabled:
            return "这个MCP服务没有启用，或要启动的命令还没有确认";
        case McpErrorCode::start_failed:
            return "MCP服务无法启动" + detail;
        case McpErrorCode::protocol_mismatch:
            return "MCP服务使用的协议版本不受支持" + detail;
        case McpErrorCode::failed:
            return "MCP服务已失败" + detail;
        case McpErrorCode::timed_out:
            return "MCP服务在限定时间内没有回答";
        case McpErrorCode::cancelled:
            return "已取消";
        case McpErrorCode::server_error:
            return "MCP服务返回了错误" + detail;
        case McpErrorCode::connection_lost:
            return "与MCP服务的连接中断了" + detail;
        case McpErrorCode::bad_answer:
            return "MCP服务的回答无效" + detail;
        case McpErrorCode::unknown_tool:
            break;
    }
    return "MCP服务没有这个工具" + detail;
}

void McpService::reconfigure() {
    // Held from the read to the handover: two callers running together could otherwise give the
    // client the older list last.
    std::lock_guard lock(configure_mutex_);
    auto servers = McpStore(db_).runnable();
    if (!servers) {
        log::error("mcp servers: " + servers.error());
        return;
    }
    for (ServerConfig& server : *servers) {
        std::erase_if(server.roots, [&](const std::string& root) {
            const auto checked = root_rule_(root);
            // A root stays only if the rule still resolves it to the very same path. Dropping it
            // changes this copy, not the stored list, so it can return at a later call.
            if (checked && *checked == root) return false;
            log::warn("mcp server " + server.name + ": a root no longer allowed is left out");
            return true;
        });
    }
    client_.configure(std::move(*servers));
}

tl::expected<std::vector<std::string>, std::string> McpService::checked_roots(
    const std::vector<std::string>& written) const {
    std::vector<std::string> roots;
    for (const std::string& root : written) {
        auto checked = root_rule_(root);
        if (!checked) return tl::unexpected("这个文件夹不能交给MCP服务：" + checked.error());
        // Compared after the rule has resolved them, so two spellings of one folder give one
        // entry.
        if (std::find(roots.begin(), roots.end(), *checked) == roots.end())
            roots.push_back(std::move(*checked));
    }
    return roots;
}

storage::Result<void> McpService::save_imported(const std::vector<ServerConfig>& servers,
                                                bool confirmed) {
    McpStore store(db_);
    for (const auto& config : servers) {
        auto old = store.server(config.name);
        if (!old) return tl::unexpected(old.error());
        StoredServer server{config, false, {}};
        if (*old) {
            server.sampling_allowed = (*old)->sampling_allowed;
            server.config.start_with_server = (*old)->config.start_with_server;
            server.config.request_timeout = (*old)->config.request_timeout;
            server.config.roots = (*old)->config.roots;
        }
        // Taken from the merged config, which is what gets saved and what
        // StoredServer::confirmed() hashes again. Without confirmation the field stays empty, so a
        // replaced server needs confirming anew even if its launch is unchanged.
        if (confirmed) server.confirmed_launch = launch_fingerprint(server.config);
        if (auto saved = store.save(server); !saved) return saved;
    }
    reconfigure();
    return {};
}

Offer McpService::offer() {
    Offer offer;
    // Reads servers() and not runnable(), which turns an unconfirmed server into a disabled one
    // and would hide the reason reported below.
    auto stored = McpStore(db_).servers();
    if (!stored) {
        log::error("mcp servers: " + stored.error());
        return offer;
    }
    std::set<std::string> names;
    for (const auto& server : *stored) {
        const std::string& name = server.config.name;
        if (!server.config.enabled) continue;
        if (!server.confirmed()) {
            offer.unavailable.push_back(
                {name, "要启动的命令还没有确认（在 设置 → MCP服务 中确认后才会启动）"});
            continue;
        }
        auto tools = client_.tools(name);
        if (!tools) {
            offer.unavailable.push_back({name, error_text(tools.error())});
            continue;
        }
        std::size_t left_out = 0;
        for (auto& tool : *tools) {
            std::string agent_name = agent_tool_name(name, tool.name);
            // The limit and the name set span all servers, so earlier ones in stored order take
            // the places first: with 90 tools from one and 20 from the next, all names distinct,
            // the second offers 10 and reports 10 left out.
            if (offer.tools.size() >= kMaxOfferedTools || !names.insert(agent_name).second) {
                ++left_out;
                continue;
            }
            offer.tools.push_back(OfferedTool{std::move(agent_name), name, std::move(tool)});
        }
        if (left_out > 0) {
            offer.unavailable.push_back(
                {name, "工具过多，有 " + std::to_string(left_out) + " 个工具这次没有提供"});
        }
    }
    return offer;
}

bool McpService::harmless(const std::string& server, const Tool& tool) {
    const ToolChoice choice =
        McpStore(db_).tool_choice(server, tool.name).value_or(ToolChoice::Default);
    if (choice == ToolChoice::AlwaysAllow) return true;
    if (choice == ToolChoice::AlwaysAsk) return false;
    // A missing hint counts as false, so a tool without hints asks first, and so does one that
    // claims to be both read-only and destructive.
    return tool.annotations.read_only.value_or(false) &&
           !tool.annotations.destructive.value_or(false);
}

tl::expected<ToolResult, McpError> McpService::call(const std::string& server,
                                                    const std::string& tool,
                                                    const nlohmann::json& arguments,
                                                    const CallOptions& options) {
    auto result = client_.call_tool(server, tool, arguments, options);
    std::string outcome = "完成";
    if (!result)
        outcome = "失败：" + error_text(result.error());
    else if (result->is_error)
        outcome = "工具报告失败";
    log_unrun(server, tool, arguments, outcome);
    return result;
}

void McpService::log_unrun(const std::string& server, const std::string& tool,
                           const nlohmann::json& arguments, const std::string& outcome) {
    log::info("mcp call " + util::show_invisible(server + "/" + tool) + ": " + outcome);
    // The table gets the names as they are; only the log line above makes invisible characters
    // visible. A failure to store the entry is logged and not returned, so it does not change what
    // call() gives back.
    auto logged = McpStore(db_).log_call(CallLogEntry{std::chrono::system_clock::now(), server,
                                                      tool, outcome, arguments_for_log(arguments)});
    if (!logged) log::error("mcp call log: " + logged.error());
}

ServerState McpService::state_of(const std::string& server) {
    for (auto& [name, state] : client_.states()) {
        if (name == server) return state;
    }
    return ServerState{};
}

}  // namespace tovak::mcp
