#pragma once

#include "http/route_table.h"
#include "http/server_context.h"

namespace tovak::management {

// Adds learnc, check, rlis, learnfile, setlearnfile, dellearnfile, boot, noboot and getfile.
// Called once at start-up after the chat routes are in the table.
void register_management_routes(http::RouteTable& table, http::ServerContext& context);

}  // namespace tovak::management
