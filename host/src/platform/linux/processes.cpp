#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/platform.h"

namespace tovak::platform {

std::vector<ProcessEntry> list_processes() {
    std::vector<ProcessEntry> processes;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) {
        return processes;
    }
    while (const dirent* entry = readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0') {
            continue;
        }
        const std::string link = "/proc/" + std::string(entry->d_name) + "/exe";
        std::string target(4096, '\0');
        const ssize_t length = readlink(link.c_str(), target.data(), target.size());
        target.resize(length > 0 && static_cast<std::size_t>(length) < target.size()
                          ? static_cast<std::size_t>(length)
                          : 0);
        processes.push_back(ProcessEntry{pid, std::move(target)});
    }
    closedir(proc);
    return processes;
}

namespace {

// In the new process, before exec: only async-signal-safe calls from here on.
[[noreturn]] void exec_detached(char* const* argv, int status_fd, long open_max) {
    // The server has its own log. Keeping the Host's standard streams would hold open a pipe
    // around the Host (a terminal, `make run | tee`, CI), which then never ends.
    const int null_fd = open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
        for (int stream = 0; stream <= 2; ++stream) {
            if (null_fd != stream) {
                dup2(null_fd, stream);
            }
        }
        if (null_fd > 2) {
            close(null_fd);
        }
    }
    // Nothing but the standard streams (and the status pipe, until exec) may pass on.
    if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        for (long fd = 3; fd < open_max; ++fd) {
            if (fd != status_fd) {
                close(static_cast<int>(fd));
            }
        }
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &default_action, nullptr);
    execv(argv[0], argv);
    const int error = errno;
    [[maybe_unused]] const auto ignored = write(status_fd, &error, sizeof error);
    _exit(127);
}

}  // namespace

bool launch_detached(const std::string& path, const std::vector<std::string>& args) {
    // Everything the child needs is prepared before fork.
    std::vector<std::string> storage;
    storage.reserve(args.size() + 1);
    storage.push_back(path);
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : storage) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    const long open_max = std::min(sysconf(_SC_OPEN_MAX), 65536L);

    int status[2];
    if (pipe2(status, O_CLOEXEC) != 0) {
        return false;
    }
    // Fork twice: the middle process starts a new session, forks the server and exits at
    // once, so the server is adopted by init (no zombie, no terminal hang-up reaches it).
    const pid_t middle = fork();
    if (middle < 0) {
        close(status[0]);
        close(status[1]);
        return false;
    }
    if (middle == 0) {
        close(status[0]);
        setsid();
        const pid_t server = fork();
        if (server == 0) {
            exec_detached(argv.data(), status[1], open_max);
        }
        _exit(server < 0 ? 1 : 0);
    }
    close(status[1]);
    int middle_status = 0;
    while (waitpid(middle, &middle_status, 0) < 0 && errno == EINTR) {
    }
    // The pipe closes without data once exec succeeded; it carries errno when it failed.
    int exec_error = 0;
    ssize_t got = 0;
    do {
        got = read(status[0], &exec_error, sizeof exec_error);
    } while (got < 0 && errno == EINTR);
    close(status[0]);
    const bool forked = WIFEXITED(middle_status) && WEXITSTATUS(middle_status) == 0;
    return forked && got == 0;
}

}  // namespace tovak::platform
