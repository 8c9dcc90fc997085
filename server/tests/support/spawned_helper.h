// A helper program a test starts (an X server, a message bus) that says on descriptor 3 when it is
// ready; it is ended with the test.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace tovak::testing {

class Helper {
    // Starts `argv` and waits for the first line it writes to descriptor 3.
  public:
    bool start(const std::vector<std::string>& argv) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        std::vector<char*> args;
        for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        const int failed =
            posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (failed != 0) {
            ::close(fds[0]);
            pid_ = -1;
            return false;
        }
        // The line comes when the program is ready; end of file means it gave up.
        char c;
        while (::read(fds[0], &c, 1) == 1 && c != '\n') first_line_.push_back(c);
        ::close(fds[0]);
        return !first_line_.empty();
    }
    ~Helper() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    const std::string& first_line() const { return first_line_; }

  private:
    pid_t pid_ = -1;
    std::string first_line_;
};

}  // namespace tovak::testing
