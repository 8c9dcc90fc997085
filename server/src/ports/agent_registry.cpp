/*
 * Keeps one handler per chat kind: set replaces an earlier handler, and find returns null for
 * unknown kinds.
 */
#include "ports/agent_services.h"

namespace tovak::ports {

void AgentRegistry::set(std::string ctype, AgentHandler handler) {
    handlers_[std::move(ctype)] = std::move(handler);
}

const AgentHandler* AgentRegistry::find(std::string_view ctype) const {
    auto it = handlers_.find(ctype);
    return it == handlers_.end() ? nullptr : &it->second;
}

}  // namespace tovak::ports
