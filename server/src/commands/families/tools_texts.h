// The 工具 steps' texts for what an outgoing request reports: every request fault is put into
// words here, and only here.
#pragma once

#include <string>

#include "outgoing/checked_request.h"

namespace tovak::commands {

// The fault as the user reads it, before the outside text in it is made safe to show.
std::string request_fault_text(const outgoing::RequestFault& fault);

}  // namespace tovak::commands
