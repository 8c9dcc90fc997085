#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "storage/paths.h"

namespace tovak::app {

struct ServerOptions {
    int port = 29210;
    storage::Environment environment;
    // Only the page-test server sets these (server/tests/page_test_server); the shipped
    // server answers the Host's page alone, with the key.
    std::vector<std::string> allowed_origins;  // besides the Host page origin
    bool accept_empty_key = false;
    std::filesystem::path executable;
};

// Reads `--port N` and the environment: TOVAK_SERVER_PORT, XDG_DATA_HOME, HOME. Other
// arguments (the Host passes one empty argument) are ignored.
ServerOptions options_from(int argc, char** argv);

// Exit codes besides 0 (also when another TovakServer already holds the port) and 1 (cannot
// listen, data folder or database unusable).
inline constexpr int kExitKeyFileUnusable = 2;

// Runs the server until `off` or SIGTERM/SIGINT. Returns the process exit code.
int run_server(const ServerOptions& options);

}  // namespace tovak::app
