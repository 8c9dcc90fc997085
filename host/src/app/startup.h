// The Host's start-up sequence and run.
#pragma once

namespace tovak::app {

struct HostOptions {
    // Test builds: accept WebDriver sessions and record page errors for the tests to read.
    bool automation = false;
};

// Runs the Host until its window is closed; returns the process exit code. Fatal conditions
// end the process from inside with a message on standard error.
int run_host(const HostOptions& options);

}  // namespace tovak::app
