// The command families of the running server, in the order their help is listed.
#pragma once

#include "commands/registry.h"
#include "ports/user_places.h"

namespace tovak::commands {

CommandRegistry make_default_registry(const ports::UserPlaces& places);

}  // namespace tovak::commands
