#pragma once

#include <string>

namespace tovak::session_store {

// Display text of a system error: the C library's message for errnum followed by
// " (os error N)", e.g. "No such file or directory (os error 2)".
std::string os_error_text(int errnum);

}  // namespace tovak::session_store
