// The command families of the running server, in the order their help is listed.
#pragma once

#include "commands/registry.h"

namespace tovak::commands {

CommandRegistry make_default_registry();

}  // namespace tovak::commands
