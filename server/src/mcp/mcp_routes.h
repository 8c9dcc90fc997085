#pragma once

#include "http/route_table.h"
#include "mcp/mcp_service.h"

namespace tovak::mcp {

// The settings page's MCP routes, every one with the request key and the fixed request id:
// `/v0/mcp/servers` (GET: each server with its state, tools and approval choices, secrets
// masked), `/v0/mcp/import` (POST JSON: without `confirm` it shows what would start, with the
// shown text posted back it saves the servers as confirmed), `/v0/mcp/confirm` (the same for a
// stored server), `/v0/mcp/settings` (switches, time limit, roots, sampling), `/v0/mcp/remove`,
// `/v0/mcp/tool` (a tool's approval choice), `/v0/mcp/test` (start, list, stop), `/v0/mcp/log`
// (the server's bounded log) and `/v0/mcp/calls` (the newest calls).
void register_mcp_routes(http::RouteTable& table, McpService& service);

}  // namespace tovak::mcp
