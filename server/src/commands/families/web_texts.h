// The web steps' texts for what the browser reports: every fault and way of finding an element
// the browser returns as a code is put into words here, and only here.
#pragma once

#include <string>
#include <string_view>

#include "browser/browser.h"
#include "browser/fault.h"

namespace tovak::commands {

// The fault as the user reads it, before the page's text in it is made safe to show.
std::string fault_text(const browser::Fault& fault);

std::string_view found_by_name(browser::FoundBy by);

}  // namespace tovak::commands
