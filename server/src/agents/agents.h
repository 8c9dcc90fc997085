#pragma once

#include "chat/turn.h"

namespace tovak::agents {

// Registers the handlers of the chat kinds "1" 指令, "2" 记录 and "3" 学习, and wraps "0"
// (records as context when `x` is true). Called once at start-up, after the chat engine has
// registered its relay for "0" and "4"; may create its tables through `services.db`.
void register_agents(chat::AgentRegistry& registry, chat::AgentServices& services);

}  // namespace tovak::agents
