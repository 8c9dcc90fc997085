#include "desktop/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace tovak::desktop {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How often a wait looks at the stop flag and the clock.
constexpr milliseconds kWaitSlice{50};

std::string spawn_error(const std::string& program, int code) {
    if (code == ENOENT) return "找不到程序“" + program + "”";
    if (code == EACCES) return "没有权限运行“" + program + "”";
    return "无法运行“" + program + "”：" + std::strerror(code);
}

// posix_spawn's set-up, released on every path.
class SpawnSetup {
  public:
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    // Common to every child: default signal handling (the server ignores SIGPIPE, which a
    // child would inherit), an empty signal mask, no inherited descriptors past stderr.
    void common(short extra_flags, const std::filesystem::path& cwd) {
        sigset_t defaults;
        sigemptyset(&defaults);
        for (int signal : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) {
            sigaddset(&defaults, signal);
        }
        sigset_t empty;
        sigemptyset(&empty);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        posix_spawnattr_setsigmask(&attributes, &empty);
        posix_spawnattr_setflags(
            &attributes,
            static_cast<short>(POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | extra_flags));
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
        if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    }

    int spawn(pid_t& pid, const std::vector<std::string>& argv) {
        std::vector<char*> args;
        for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        return posix_spawnp(&pid, argv.front().c_str(), &actions, &attributes, args.data(),
                            environ);
    }

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
};

class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_;
};

// Waits until `pid` has ended or the deadline passes; true when it ended. The child is left
// unreaped, so its process group id cannot be taken by another process before it is killed.
bool wait_until(pid_t pid, Clock::time_point deadline, const std::atomic<bool>* stop) {
    while (true) {
        siginfo_t info{};
        const int done =
            ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
        if (done == 0 && info.si_pid == pid) return true;
        if (done < 0 && errno != EINTR) return true;
        if (Clock::now() >= deadline || (stop && *stop)) return false;
        std::this_thread::sleep_for(std::min<Clock::duration>(kWaitSlice, deadline - Clock::now()));
    }
}

}  // namespace

tl::expected<ProgramRun, std::string> run_program(const std::vector<std::string>& argv,
                                                  const std::filesystem::path& cwd,
                                                  ProgramLimits limits,
                                                  const std::atomic<bool>* stop) {
    if (argv.empty()) return tl::unexpected(std::string("没有要运行的程序"));
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        return tl::unexpected(std::string("无法创建管道：") + std::strerror(errno));
    }
    Fd read_end(pipe_fds[0]);
    Fd write_end(pipe_fds[1]);

    SpawnSetup setup;
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&setup.actions, write_end.get(), 1);
    posix_spawn_file_actions_adddup2(&setup.actions, write_end.get(), 2);
    // Its own process group, so that a time-out ends what the program started too.
    posix_spawnattr_setpgroup(&setup.attributes, 0);
    setup.common(POSIX_SPAWN_SETPGROUP, cwd);

    const Clock::time_point started = Clock::now();
    const Clock::time_point deadline = started + limits.time_limit;
    pid_t pid = -1;
    if (const int failed = setup.spawn(pid, argv); failed != 0) {
        return tl::unexpected(spawn_error(argv.front(), failed));
    }
    write_end.reset();

    ProgramRun run;
    auto kill_group = [&] { ::kill(-pid, SIGKILL); };
    char buffer[8192];
    bool open = true;
    while (open) {
        if (stop && *stop) {
            run.stopped = true;
            break;
        }
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            run.timed_out = true;
            break;
        }
        pollfd watch{read_end.get(), POLLIN, 0};
        const int ready = ::poll(&watch, 1, static_cast<int>(std::min(left, kWaitSlice).count()));
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        const ssize_t got = ::read(read_end.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            open = false;
            continue;
        }
        const std::size_t room = limits.output_limit - run.output.size();
        run.output.append(buffer, std::min(room, static_cast<std::size_t>(got)));
        if (static_cast<std::size_t>(got) > room) {
            run.output_cut = true;
            break;
        }
    }
    if (!open && !wait_until(pid, deadline, stop)) {
        if (stop && *stop)
            run.stopped = true;
        else
            run.timed_out = true;
    }
    // Ends the program if it still runs and whatever it left behind in its group.
    kill_group();
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    run.took = std::chrono::duration_cast<milliseconds>(Clock::now() - started);
    if (!run.timed_out && !run.output_cut && !run.stopped && WIFEXITED(status)) {
        run.exit_code = WEXITSTATUS(status);
    }
    return run;
}

tl::expected<void, std::string> spawn_detached(const std::vector<std::string>& argv,
                                               const std::filesystem::path& cwd) {
    if (argv.empty()) return tl::unexpected(std::string("没有要运行的程序"));
    SpawnSetup setup;
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
    setup.common(POSIX_SPAWN_SETSID, cwd);
    pid_t pid = -1;
    if (const int failed = setup.spawn(pid, argv); failed != 0) {
        return tl::unexpected(spawn_error(argv.front(), failed));
    }
    std::thread([pid] {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return {};
}

}  // namespace tovak::desktop
