// The loopback port the page finds the local agent server on.
#pragma once

namespace tovak::server_control {

inline constexpr int default_server_port = 29210;

// The port named by `value` (the TOVAK_SERVER_PORT setting, which the launched server reads
// too): a whole decimal number from 1 to 65535; anything else, or no value, keeps the default.
int server_port_from(const char* value);

}  // namespace tovak::server_control
