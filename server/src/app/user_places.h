#pragma once

#include "ports/user_places.h"
#include "storage/paths.h"

namespace tovak::app {

// The user's folders and desktop session as the environment gives them; an empty display or bus
// address counts as none, and without a bus address the session's socket in $XDG_RUNTIME_DIR is
// used when it exists.
ports::UserPlaces resolve_user_places(const storage::Environment& env);

}  // namespace tovak::app
