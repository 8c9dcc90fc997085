// The tools an Agent run offers the model: one per command family of the registry (the model
// writes a command text of that family), reading and writing text, CSV and Excel files, and the
// tools of the user's MCP servers (under their own names, schemas and descriptions).
// The guardrail's own family and saved commands are never offered, so a run can neither turn
// the guardrail off nor create or run saved commands and tasks.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "commands/command_family.h"
#include "commands/registry.h"
#include "commands/trust_policy.h"
#include "desktop/user_paths.h"
#include "mcp/mcp_service.h"
#include "ports/model_client.h"

namespace tovak::agents {

// What a tool result sent back to the model may hold, in characters.
inline constexpr std::size_t kMaxToolResultChars = 16000;

struct ToolOutcome {
    bool ok = false;
    std::string result;  // plain text or Markdown, for the model and the step's fold
};

// What the guardrail makes of one call before it runs.
struct ToolReview {
    std::optional<std::string> refusal;  // the call must not run: the reason, for the model
    std::vector<std::string> effects;    // what the user must confirm first
    std::vector<std::string> bound;      // what a confirmation of it holds to (trust_policy.h)
};

class AgentTools {
  public:
    // With `mcp`, the tools of every enabled MCP server are offered too (lazy ones start now).
    AgentTools(const commands::CommandRegistry& commands, desktop::UserFolders folders,
               mcp::McpService* mcp = nullptr);

    std::vector<ports::ToolDefinition> definitions() const;

    // The MCP servers whose tools are not offered, with the reason.
    const std::vector<mcp::Unavailable>& unavailable_servers() const { return offer_.unavailable; }

    // A short Chinese name of the call for the step's title ("写入Excel文件", "文件搜索").
    std::string title(const ports::ToolCall& call) const;

    // The trust policy's review of the call; `trust` is what the run has read before it and
    // becomes what the run will have read after it.
    ToolReview review(const ports::ToolCall& call, bool guardrail_on, storage::Database& db,
                      commands::TrustState& trust) const;

    // Runs the call (reviewed, and confirmed when it had effects).
    ToolOutcome run(const ports::ToolCall& call, commands::CommandContext& ctx) const;

  private:
    // The families offered, with their tool names ("commands_1", …), in registry order.
    struct FamilyTool {
        std::string tool;
        const commands::CommandFamily* family;
    };
    const FamilyTool* family_tool(const std::string& name) const;
    const mcp::OfferedTool* mcp_tool(const std::string& name) const;
    ToolOutcome run_mcp(const mcp::OfferedTool& tool, const nlohmann::json& args,
                        commands::CommandContext& ctx) const;

    const commands::CommandRegistry& commands_;
    desktop::UserFolders folders_;
    std::vector<FamilyTool> families_;
    mcp::McpService* mcp_;
    mcp::Offer offer_;
};

// The text cut to `max_chars` characters (UTF-8), with a note saying how much was left out.
std::string cut_tool_result(std::string_view text, std::size_t max_chars = kMaxToolResultChars);

}  // namespace tovak::agents
