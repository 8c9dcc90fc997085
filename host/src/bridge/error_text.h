// The texts the page sees for the Host's errors. They are formed here, where a command answers,
// and nowhere else; the page and its tests know them byte for byte.
#pragma once

#include <string>

#include "common/host_error.h"

namespace tovak::bridge {

std::string page_text(const HostError& error);

}  // namespace tovak::bridge
