// A tools/call result as text within a bound: what a server returns is outside text, so nothing
// in it becomes a live link, and images or binary data become a short note.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>

#include "mcp/mcp_host.h"

namespace tovak::mcp {

ToolResult read_tool_result(const nlohmann::json& result, std::size_t bound);

}  // namespace tovak::mcp
