/*
 * Parses a port setting strictly, with a default for whatever does not fit.
 */
#include "server_control/server_port.h"

#include <charconv>
#include <cstring>

namespace tovak::server_control {

int server_port_from(const char* value) {
    if (value == nullptr) return default_server_port;
    const char* end = value + std::strlen(value);
    int port = 0;
    const auto [stop, error] = std::from_chars(value, end, port);
    // stop != end rejects trailing text such as "80x"; from_chars itself rejects a leading space
    // or "+".
    if (error != std::errc() || stop != end || port < 1 || port > 65535) {
        return default_server_port;
    }
    return port;
}

}  // namespace tovak::server_control
