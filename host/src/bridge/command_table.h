// The Host's named commands: names, argument keys, where they run and what they call.
#pragma once

#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "bridge/dispatcher.h"
#include "server_control/server_control.h"

namespace tovak::bridge {

// What the commands reach beyond their own modules.
struct CommandContext {
    server_control::ServerControl& server;
};

// Builds the command table; a failure (a service that cannot be set up, such as the clipboard
// connection) stops start-up.
tl::expected<std::vector<Command>, std::string> build_command_table(CommandContext& context);

}  // namespace tovak::bridge
