// Starting other programs from the server without a shell in between: either waited for, with
// a time and output bound, or detached (applications the user asked to open). Children never
// inherit the server's sockets or database handles.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <tl/expected.hpp>
#include <vector>

namespace tovak::desktop {

struct ProgramLimits {
    std::chrono::milliseconds time_limit{30000};
    std::size_t output_limit = 64 * 1024;  // bytes of stdout and stderr together
};

struct ProgramRun {
    int exit_code = -1;  // -1 when the program was stopped or ended by a signal
    std::string output;  // stdout and stderr interleaved, at most the output limit
    bool timed_out = false;
    bool output_cut = false;  // the program was stopped because it wrote more than the limit
    bool stopped = false;     // stopped from outside (`stop` became true)
    std::chrono::milliseconds took{0};
};

// Runs argv (argv[0] looked up in PATH) in `cwd` (the current folder when empty) with stdin
// from /dev/null, and waits. The program and everything it started in its process group are
// killed when the time limit passes, when it writes more than the output limit or when `stop`
// becomes true. The error is a text for the user (the program could not be started).
tl::expected<ProgramRun, std::string> run_program(const std::vector<std::string>& argv,
                                                  const std::filesystem::path& cwd,
                                                  ProgramLimits limits,
                                                  const std::atomic<bool>* stop = nullptr);

// Starts argv in a new session with stdin, stdout and stderr on /dev/null and returns at once;
// the server reaps it when it ends.
tl::expected<void, std::string> spawn_detached(const std::vector<std::string>& argv,
                                               const std::filesystem::path& cwd);

}  // namespace tovak::desktop
