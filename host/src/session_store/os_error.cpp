#include "session_store/os_error.h"

#include <string.h>

namespace tovak::session_store {

std::string os_error_text(int errnum) {
    char buffer[256];
    // GNU strerror_r returns a pointer that may or may not point into buffer.
    const char* message = strerror_r(errnum, buffer, sizeof buffer);
    return std::string(message) + " (os error " + std::to_string(errnum) + ")";
}

}  // namespace tovak::session_store
