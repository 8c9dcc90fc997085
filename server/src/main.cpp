/*
 * Runs the server with the command-line options and returns its result.
 */
#include "app/server_main.h"

int main(int argc, char** argv) {
    return tovak::app::run_server(tovak::app::options_from(argc, argv));
}
