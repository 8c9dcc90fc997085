// MCP: the user's MCP servers by hand. "添加MCP服务```{"mcpServers": …}```" shows what each
// server will start and saves it confirmed only through the guardrail's confirmation (with the
// guardrail off it is saved but waits for a confirmation on the settings page);
// "删除MCP服务“名称”"; "查看MCP工具" lists the servers with their state and tools;
// "调用MCP工具“服务/工具”，参数```{…}```" calls one tool, asking first as Agent calls do.
// Only the 指令 kind has it: a run reaches the tools themselves, never adds servers.
#pragma once

#include <memory>
#include <string_view>

#include "commands/command_family.h"
#include "commands/registry.h"
#include "mcp/mcp_service.h"
#include "ports/user_places.h"

namespace tovak::commands {

inline constexpr std::string_view kMcpFamily = "MCP";

std::unique_ptr<CommandFamily> make_mcp_family(mcp::McpService& service);

void add_mcp_family(CommandRegistry& registry, mcp::McpService& service);

// The folders a server may be given: those a step may change (`desktop::changeable_user_path`),
// so no server is handed the home folder itself, a hidden folder or the app's own data.
mcp::RootRule mcp_root_rule(const ports::UserPlaces& places);

}  // namespace tovak::commands
