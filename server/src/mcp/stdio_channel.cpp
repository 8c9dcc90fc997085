// A server as a child process: started without a shell in a process group of its own, with an
// environment made of PATH, HOME and what its configuration gives; newline-delimited JSON on
// stdin and stdout, stderr into the server's log. When it ends, whatever it left in its group
// is killed before it is reaped.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "mcp/channel.h"

namespace tovak::mcp {

namespace {

using namespace std::chrono_literals;

// How long a server has to end after stdin closes and SIGTERM, before its group is killed.
constexpr auto kStopGrace = 2s;
constexpr std::size_t kKeptLineRoom = 1024 * 1024;

// Owns one descriptor, with -1 for none. reset closes the old one before it takes the new, release
// hands it on unclosed, and copying is deleted because two owners would close the same number.
class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

  private:
    int fd_;
};

struct Pipe {
    Fd read, write;
    // O_CLOEXEC keeps both ends out of processes that other threads start meanwhile; a stray copy
    // of a write end would keep its reader from seeing the stream end.
    bool make() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return false;
        read.reset(fds[0]);
        write.reset(fds[1]);
        return true;
    }
};

// A key the configuration gives wins: with PATH configured, the inherited PATH is left out, so the
// child does not get the name twice. A variable that is unset here is omitted, not passed empty.
std::vector<std::string> child_environment(const ServerConfig& config) {
    std::vector<std::string> env;
    auto given = [&](const std::string& name) {
        for (const auto& [key, value] : config.env) {
            if (key == name) return true;
        }
        return false;
    };
    for (const char* name : {"PATH", "HOME"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && !given(name)) env.push_back(std::string(name) + "=" + value);
    }
    for (const auto& [key, value] : config.env) env.push_back(key + "=" + value);
    return env;
}

// Builds the null-terminated array that posix_spawnp expects. The pointers lead into `strings`,
// which must outlive the result and stay unchanged until the spawn call returns.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Turns a waitpid status into words: a process that returned 3 gives "exit status 3", one ended by
// SIGKILL "killed by signal 9".
std::string exit_text(int status) {
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
    return "ended";
}

// Writes all of `bytes`; a server that has gone away gives EPIPE, not SIGPIPE, on this thread.
bool write_all(int fd, std::string_view bytes) {
    sigset_t pipe_signal, old_mask;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &old_mask);
    bool ok = true;
    while (!bytes.empty()) {
        const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) {
            ok = false;
            break;
        }
        bytes.remove_prefix(static_cast<std::size_t>(wrote));
    }
    if (!ok) {
        // The failed write may have left a SIGPIPE pending on this thread. It is taken off, with a
        // zero timeout, before the mask is restored; otherwise it would be delivered then and by
        // default end the whole program.
        const timespec none{0, 0};
        while (sigtimedwait(&pipe_signal, nullptr, &none) > 0) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    return ok;
}

// One reader thread takes in what the child sends, reaps it and reports its end, while send and
// close run on their callers' threads. Events are called on the reader thread, so a callback must
// not call close, which joins that thread.
class StdioChannel final : public Channel {
  public:
    StdioChannel(ServerConfig config, std::shared_ptr<RingLog> log)
        : config_(std::move(config)), log_(std::move(log)) {}
    ~StdioChannel() override { close(); }

    tl::expected<void, McpError> open(ChannelEvents events) override {
        std::lock_guard lifetime(lifetime_mutex_);
        if (closing_) return tl::unexpected(McpError{McpErrorCode::connection_lost, "closed"});
        events_ = std::move(events);
        Pipe in, out, err;
        if (!in.make() || !out.make() || !err.make() || !wake_.make()) {
            return tl::unexpected(McpError{McpErrorCode::start_failed, std::strerror(errno)});
        }
        if (const int failed = spawn(in.read.get(), out.write.get(), err.write.get()); failed) {
            return tl::unexpected(McpError{McpErrorCode::start_failed,
                                           config_.command + ": " + std::strerror(failed)});
        }
        log_->note("started " + config_.command + " (pid " + std::to_string(pid_) + ")");
        // The parent's ends move into the members; the child's ends close when the local pipes go
        // out of scope. If out.write stayed open here, the reader would never see stdout end.
        stdin_.reset(in.write.release());
        stdout_.reset(out.read.release());
        stderr_.reset(err.read.release());
        pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
        // Started last, since the reader uses pid_ and the descriptors set above without a lock.
        reader_ = std::thread([this] { read_loop(); });
        return {};
    }

    tl::expected<void, McpError> send(const nlohmann::json& message) override {
        // dump escapes line breaks inside strings, so the added newline is the only one in the
        // line. Invalid UTF-8 becomes the replacement character instead of an exception.
        const std::string line =
            message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
        // Held for the whole line, so two senders cannot mix their bytes and close cannot close
        // the descriptor in the middle of a write.
        std::lock_guard lock(write_mutex_);
        if (stdin_.get() < 0 || !write_all(stdin_.get(), line)) {
            return tl::unexpected(McpError{McpErrorCode::connection_lost, "stdin closed"});
        }
        return {};
    }

    void agreed(const std::string&) override {}
    void initialized() override {}

    // Closes stdin, sends SIGTERM, and follows with SIGKILL if reap has not set exited_ within
    // kStopGrace. closing_ is set first so that the reader does not report this ending through
    // events_.closed and a later open is refused. A repeated call finds no joinable reader and
    // returns.
    void close() override {
        closing_ = true;
        std::lock_guard lifetime(lifetime_mutex_);
        if (!reader_.joinable()) return;
        {
            std::lock_guard lock(write_mutex_);
            stdin_.reset();
        }
        signal_group(SIGTERM);
        {
            std::unique_lock lock(exit_mutex_);
            if (!exit_cv_.wait_for(lock, kStopGrace, [this] { return exited_; })) {
                // signal_group locks exit_mutex_ itself, and one thread must not lock a std::mutex
                // twice.
                lock.unlock();
                signal_group(SIGKILL);
            }
        }
        const char byte = 0;
        [[maybe_unused]] const ssize_t woke = ::write(wake_.write.get(), &byte, 1);
        reader_.join();
    }

  private:
    int spawn(int child_stdin, int child_stdout, int child_stderr) {
        posix_spawn_file_actions_t actions;
        posix_spawnattr_t attributes;
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
        // The copies on 0, 1 and 2 lack the close-on-exec flag and stay open in the new program;
        // closefrom comes after them because it closes the originals.
        posix_spawn_file_actions_adddup2(&actions, child_stdin, 0);
        posix_spawn_file_actions_adddup2(&actions, child_stdout, 1);
        posix_spawn_file_actions_adddup2(&actions, child_stderr, 2);
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
        if (!config_.cwd.empty())
            posix_spawn_file_actions_addchdir_np(&actions, config_.cwd.c_str());
        // Ignored signals and the signal mask survive exec. Without this reset the child could
        // start with SIGTERM blocked or ignored and miss the request to stop.
        sigset_t defaults, empty;
        sigemptyset(&defaults);
        for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&defaults, s);
        sigemptyset(&empty);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        posix_spawnattr_setsigmask(&attributes, &empty);
        // Group 0 makes the child the leader of a new group numbered like its pid, so kill(-pid_)
        // also reaches descendants that stayed in the group.
        posix_spawnattr_setpgroup(&attributes, 0);
        posix_spawnattr_setflags(&attributes,
                                 static_cast<short>(POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK |
                                                    POSIX_SPAWN_SETPGROUP));
        std::vector<std::string> argv{config_.command};
        argv.insert(argv.end(), config_.args.begin(), config_.args.end());
        std::vector<std::string> env = child_environment(config_);
        auto argv_pointers = pointers(argv);
        auto env_pointers = pointers(env);
        // posix_spawnp returns the error number instead of setting errno; an empty command yields
        // ENOENT the same way, so open reports both alike.
        const int failed = config_.command.empty()
                               ? ENOENT
                               : posix_spawnp(&pid_, config_.command.c_str(), &actions, &attributes,
                                              argv_pointers.data(), env_pointers.data());
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        return failed;
    }

    // Signals the group only while its leader is unreaped, so the id cannot belong to another.
    void signal_group(int signal) {
        std::lock_guard lock(exit_mutex_);
        if (!reaped_ && pid_ > 0) ::kill(-pid_, signal);
    }

    void read_loop() {
        std::string partial;
        bool skipping = false;
        char buffer[65536];
        bool out_open = true, err_open = true;
        // poll skips negative descriptors, so a stream at its end no longer wakes the loop. The
        // process's end stops the loop, not the end of stdout, which a server may close early or a
        // descendant may keep open.
        while (true) {
            pollfd watch[4] = {{out_open ? stdout_.get() : -1, POLLIN, 0},
                               {err_open ? stderr_.get() : -1, POLLIN, 0},
                               {pidfd_.get(), POLLIN, 0},
                               {wake_.read.get(), POLLIN, 0}};
            // Without a pidfd, the exit is looked for now and then.
            const int ready = ::poll(watch, 4, pidfd_.get() < 0 ? 100 : -1);
            if (ready < 0 && errno != EINTR) break;
            if (out_open && (watch[0].revents & (POLLIN | POLLHUP))) {
                const ssize_t got = ::read(stdout_.get(), buffer, sizeof buffer);
                if (got > 0) {
                    take_stdout(partial, skipping, std::string_view(buffer, got));
                } else if (got == 0 || errno != EINTR) {
                    out_open = false;
                }
            }
            if (err_open && (watch[1].revents & (POLLIN | POLLHUP))) {
                const ssize_t got = ::read(stderr_.get(), buffer, sizeof buffer);
                if (got > 0) {
                    log_->append(std::string_view(buffer, got));
                } else if (got == 0 || errno != EINTR) {
                    err_open = false;
                }
            }
            if (child_ended(watch[2].revents)) break;
            if (watch[3].revents & POLLIN) {
                // Woken by close after the signals; the exit shows on the pidfd soon.
                char byte;
                [[maybe_unused]] const ssize_t drained = ::read(wake_.read.get(), &byte, 1);
            }
        }
        // Nothing is read after drain, so text without a final newline stays in `partial`
        // undelivered. The closed event follows reap, which supplies the exit text.
        drain(partial, skipping);
        const std::string how = reap();
        log_->note("ended: " + how);
        if (!closing_ && events_.closed) {
            events_.closed(McpError{McpErrorCode::connection_lost, how});
        }
    }

    bool child_ended(short pidfd_events) {
        if (pidfd_.get() >= 0) return (pidfd_events & POLLIN) != 0;
        // With WNOHANG, waitid returns 0 even when nothing has ended, so info starts zeroed and
        // si_pid decides. WNOWAIT leaves the status for reap to collect.
        siginfo_t info{};
        return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == pid_;
    }

    // What the process wrote just before it ended is still read.
    void drain(std::string& partial, bool& skipping) {
        // A descendant may still hold the write ends, and a blocking read would wait for it; with
        // O_NONBLOCK an empty pipe ends the loop. kMessageBound stops the reading if such a
        // process keeps writing.
        char buffer[65536];
        for (Fd* fd : {&stdout_, &stderr_}) {
            ::fcntl(fd->get(), F_SETFL, O_NONBLOCK);
            ssize_t got;
            std::size_t total = 0;
            while (total < kMessageBound && (got = ::read(fd->get(), buffer, sizeof buffer)) > 0) {
                total += static_cast<std::size_t>(got);
                if (fd == &stdout_) {
                    take_stdout(partial, skipping, std::string_view(buffer, got));
                } else {
                    log_->append(std::string_view(buffer, got));
                }
            }
        }
    }

    // The kill precedes waitpid because an unreaped leader keeps its number, so -pid_ still names
    // this group. It also ends a leader still running after poll failed, which waitpid would
    // otherwise wait for.
    std::string reap() {
        ::kill(-pid_, SIGKILL);  // whatever it left behind in its group
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        std::lock_guard lock(exit_mutex_);
        reaped_ = true;
        exited_ = true;
        exit_cv_.notify_all();
        return exit_text(status);
    }

    // Joins lines across reads: "ab" and then "c\nd" delivers "abc" and leaves "d" in `partial`. A
    // line that passes kMessageBound is dropped, and `skipping` ignores the rest of it up to its
    // newline, so the next line is read normally.
    void take_stdout(std::string& partial, bool& skipping, std::string_view bytes) {
        while (!bytes.empty()) {
            const std::size_t end = bytes.find('\n');
            const std::string_view piece = bytes.substr(0, end);
            if (!skipping) {
                if (partial.size() + piece.size() > kMessageBound) {
                    log_->note("skipped a stdout line longer than " +
                               std::to_string(kMessageBound) + " bytes");
                    partial.clear();
                    skipping = true;
                } else {
                    partial.append(piece);
                }
            }
            if (end == std::string_view::npos) return;
            if (!skipping) take_line(partial);
            partial.clear();
            // A large line's room is given back rather than kept for the server's lifetime.
            if (partial.capacity() > kKeptLineRoom) std::string().swap(partial);
            skipping = false;
            bytes.remove_prefix(end + 1);
        }
    }

    void take_line(std::string& line) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.find_first_not_of(" \t") == std::string::npos) return;
        // Parsing without exceptions marks bad text as discarded. A bare 42 is valid JSON but no
        // message, so it is logged as well.
        nlohmann::json message = nlohmann::json::parse(line, nullptr, false);
        if (message.is_discarded() || !(message.is_object() || message.is_array())) {
            log_->note("stdout, not a message: " + line.substr(0, 200));
            return;
        }
        if (events_.message) events_.message(std::move(message));
    }

    ServerConfig config_;
    std::shared_ptr<RingLog> log_;
    ChannelEvents events_;
    pid_t pid_ = -1;
    Fd stdin_, stdout_, stderr_, pidfd_;
    Pipe wake_;
    std::mutex write_mutex_;
    std::mutex lifetime_mutex_;  // open and close, one at a time
    std::thread reader_;
    std::atomic<bool> closing_{false};
    std::mutex exit_mutex_;
    std::condition_variable exit_cv_;
    bool exited_ = false;
    bool reaped_ = false;
};

}  // namespace

std::unique_ptr<Channel> make_stdio_channel(const ServerConfig& config,
                                            std::shared_ptr<RingLog> log) {
    return std::make_unique<StdioChannel>(config, std::move(log));
}

}  // namespace tovak::mcp
