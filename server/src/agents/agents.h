#pragma once

#include <memory>

#include "commands/registry.h"
#include "mcp/mcp_service.h"
#include "ports/agent_services.h"

namespace tovak::agents {

// Registers the handlers of the chat kinds: "0" 对话 (the model relay, with records as context
// when `x` is true), "1" 指令, "2" 记录, "3" 学习 and "4" Agent. Called once at start-up; may
// create its tables through `services.db`.
// `command_families` are the families of kind "1"; when not given, the server's own set with
// saved commands and tasks (whose changes then wake no scheduler). With `mcp`, Agent runs offer
// the tools of the user's MCP servers.
void register_agents(ports::AgentRegistry& registry, ports::AgentServices& services,
                     std::shared_ptr<const commands::CommandRegistry> command_families = nullptr,
                     mcp::McpService* mcp = nullptr);

}  // namespace tovak::agents
