// Everything the page can call through the bridge: the named commands (names, argument keys,
// where they run and what they call) and the built-in operations of the window.
#pragma once

#include "bridge/dispatcher.h"

namespace tovak::bridge {

CommandTable build_command_table();

}  // namespace tovak::bridge
