// The server as the page's browser tests need it: the page runs in Chromium outside the Host,
// so it comes from a test origin and has no key file to derive the request key from. Built for
// the tests only and never installed: the shipped TovakServer reads neither variable.
#include <cstdlib>
#include <string>

#include "app/server_main.h"
#include "http/security.h"

int main(int argc, char** argv) {
    tovak::app::ServerOptions options = tovak::app::options_from(argc, argv);
    if (const char* origins = std::getenv("TOVAK_ALLOWED_ORIGINS"))
        options.allowed_origins = tovak::http::parse_origin_list(origins);
    if (const char* empty = std::getenv("TOVAK_ACCEPT_EMPTY_MK"))
        options.accept_empty_key = std::string(empty) == "1";
    return tovak::app::run_server(options);
}
