/*
 * Spawns Chromium with two pipes as its descriptors 3 and 4 and exchanges NUL-ended JSON messages
 * with it. launch() starts the process and a reader thread and hands out the object once a first
 * call was answered. A call puts an empty slot under a fresh id, writes the command and sleeps
 * until the reader fills that slot, the pipe closes or its time is up. Messages without an id go
 * to the event handler on the reader thread. One mutex guards ids and slots, a second keeps
 * written messages whole, a third guards the handler. Closing kills and reaps the process before
 * it joins the reader.
 */
#include "browser/devtools_pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// POSIX leaves the declaration of this variable to the program; launch() copies it into the
// browser's environment.
extern char** environ;

namespace tovak::browser {

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

// Clamped at both ends for poll(): a negative timeout would mean waiting forever, so a deadline
// 250 ms in the past gives 0, and the upper cap of 1,000,000 ms keeps the cast to int in range.
int remaining_ms(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 1'000'000));
}

// A pipe whose ends are above the descriptors the child gets (3 and 4), so that dup2 in the
// child always copies and clears close-on-exec.
bool high_pipe(int fds[2]) {
    int raw[2];
    // Close-on-exec from the moment of creation: a process spawned by another thread in between
    // would otherwise inherit an end and keep the pipe open after the browser is gone.
    if (pipe2(raw, O_CLOEXEC) != 0) return false;
    for (int i = 0; i < 2; ++i) {
        // Takes the lowest free descriptor from 10 up. The raw one is closed whether or not the
        // copy succeeded, so after a failure at most the copies remain to be closed below.
        fds[i] = fcntl(raw[i], F_DUPFD_CLOEXEC, 10);
        ::close(raw[i]);
    }
    if (fds[0] < 0 || fds[1] < 0) {
        if (fds[0] >= 0) ::close(fds[0]);
        if (fds[1] >= 0) ::close(fds[1]);
        return false;
    }
    return true;
}

// With WNOHANG, waitid also returns 0 when the child is still running and then leaves si_pid at 0,
// hence the zeroed info and the comparison. ECHILD, no such child to wait for, counts as exited,
// so close() does not wait for it.
bool has_exited(pid_t pid) {
    siginfo_t info{};
    // WNOWAIT keeps the zombie, so the process group stays reserved until the sweep is done.
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        return errno == ECHILD;
    }
    return info.si_pid == pid;
}

}  // namespace

tl::expected<std::unique_ptr<DevToolsPipe>, Fault> DevToolsPipe::launch(
    const LaunchOptions& options) {
    std::error_code ec;
    // Tested up front so that a missing program gets its own fault code instead of a general spawn
    // error.
    if (!std::filesystem::exists(options.program, ec)) {
        return tl::unexpected(Fault{FaultCode::ProgramMissing, options.program.string()});
    }
    int commands[2];  // server writes [1], browser reads [0] as fd 3
    int replies[2];   // browser writes [1] as fd 4, server reads [0]
    if (!high_pipe(commands)) return tl::unexpected(Fault{FaultCode::PipeFailed});
    if (!high_pipe(replies)) {
        ::close(commands[0]);
        ::close(commands[1]);
        return tl::unexpected(Fault{FaultCode::PipeFailed});
    }

    std::vector<std::string> args = {options.program.string(),
                                     "--remote-debugging-pipe",
                                     "--user-data-dir=" + options.profile.string(),
                                     "--no-first-run",
                                     "--no-default-browser-check",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--disable-quic",
                                     "--disable-crash-reporter",
                                     "--password-store=basic",
                                     "--lang=zh-CN"};
    if (!options.sandbox) args.emplace_back("--no-sandbox");
    if (options.headless) {
        args.emplace_back("--headless");
        args.emplace_back("--disable-gpu");
    }
    args.emplace_back("about:blank");
    // These pointers lead into the strings of args, which must therefore stay unchanged until
    // posix_spawn has returned. The same holds for envp and env_text below.
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    // Chromium keeps crash reports and caches under the XDG folders whatever --user-data-dir
    // says: point them into the profile, so that nothing lands beside the user's own browser.
    std::vector<std::string> env_text;
    for (char** entry = environ; *entry; ++entry) {
        const std::string_view text(*entry);
        // Inherited values are left out rather than followed by a second entry of the same name,
        // because a lookup commonly stops at the first match.
        if (text.starts_with("XDG_CONFIG_HOME=") || text.starts_with("XDG_CACHE_HOME=")) continue;
        env_text.emplace_back(text);
    }
    env_text.push_back("XDG_CONFIG_HOME=" + (options.profile / ".config").string());
    env_text.push_back("XDG_CACHE_HOME=" + (options.profile / ".cache").string());
    std::vector<char*> envp;
    for (auto& entry : env_text) envp.push_back(entry.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // The copies made by dup2 do not carry close-on-exec, so 3 and 4 survive the exec while the
    // high-numbered originals close by themselves.
    posix_spawn_file_actions_adddup2(&actions, commands[0], 3);
    posix_spawn_file_actions_adddup2(&actions, replies[1], 4);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Its own process group, so that closing sweeps its helper processes too; and the signal
    // state of a fresh program (the server blocks its stop signals in every thread).
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    // Zero makes the child the leader of a new group whose id is its own pid; close() relies on
    // that when it signals -pid_.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    // posix_spawn returns the error number instead of setting errno, so strerror gets the return
    // value. The child's two ends are closed here afterwards in either case: while the server held
    // replies[1] itself, the reader would see no end of file when the browser dies.
    const int spawned = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(commands[0]);
    ::close(replies[1]);
    if (spawned != 0) {
        ::close(commands[1]);
        ::close(replies[0]);
        return tl::unexpected(Fault{FaultCode::SpawnFailed, std::strerror(spawned)});
    }

    // The constructor is private, so make_unique cannot reach it. From here on the object owns the
    // process and both descriptors, and close() releases them.
    std::unique_ptr<DevToolsPipe> pipe(new DevToolsPipe());
    pipe->pid_ = pid;
    pipe->to_browser_ = commands[1];
    pipe->from_browser_ = replies[0];
    // Only the writing end is non-blocking: a browser that stops reading then yields EAGAIN, and
    // write_all() can give up at its deadline. The reading end is read only after poll() reported
    // it ready.
    fcntl(pipe->to_browser_, F_SETFL, fcntl(pipe->to_browser_, F_GETFL) | O_NONBLOCK);
    // Started after the descriptors are set, since the thread reads from_browser_ without a lock.
    // The raw pointer stays valid because close() joins the thread before the object goes away.
    pipe->reader_ = std::thread([raw = pipe.get()] { raw->read_loop(); });
    // A successful spawn does not prove a working browser; an answer does. On failure the zero
    // grace skips the polite request and goes straight to the kill.
    auto version = pipe->call("Browser.getVersion", json::object(), {}, options.start_limit);
    if (!version) {
        pipe->close(std::chrono::milliseconds(0));
        return tl::unexpected(during(Doing::FirstAnswer, version.error()));
    }
    return pipe;
}

DevToolsPipe::~DevToolsPipe() { close(std::chrono::seconds(5)); }

// One read may bring half a message or several, so bytes gather in buffer and are cut at each NUL.
// After "{a}\0{b", the first message is handled and "{b" stays for the next read.
void DevToolsPipe::read_loop() {
    std::string buffer;
    char chunk[65536];
    while (!stopping_.load()) {
        pollfd fd{from_browser_, POLLIN, 0};
        // The 200 ms limit makes the loop look at stopping_ regularly, even if some process still
        // holds the pipe open and no end of file comes.
        const int ready = ::poll(&fd, 1, 200);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) break;
        if (ready == 0) continue;
        const ssize_t got = ::read(from_browser_, chunk, sizeof chunk);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got <= 0) break;
        buffer.append(chunk, static_cast<std::size_t>(got));
        std::size_t start = 0;
        for (std::size_t end; (end = buffer.find('\0', start)) != std::string::npos;
             start = end + 1) {
            // With exceptions switched off, malformed text parses to a discarded value, which is
            // not an object and is skipped.
            json message =
                json::parse(buffer.begin() + static_cast<std::ptrdiff_t>(start),
                            buffer.begin() + static_cast<std::ptrdiff_t>(end), nullptr, false);
            if (!message.is_object()) continue;
            if (!message.contains("id")) {
                // The handler runs with this lock held and on the thread that reads replies: a
                // call() made from inside it would wait for an answer nobody can read. send() does
                // not wait for one.
                std::lock_guard events(event_mutex_);
                if (on_event_) on_event_(message);
                continue;
            }
            if (!message["id"].is_number_integer()) continue;
            std::lock_guard lock(mutex_);
            // A lookup that does not insert: replies to commands from send(), and replies that
            // come after their caller timed out, have no slot and are dropped.
            auto waiting = pending_.find(message["id"].get<long>());
            if (waiting != pending_.end()) waiting->second = std::move(message);
            replied_.notify_all();
        }
        buffer.erase(0, start);
    }
    // The flag is set before the mutex is taken. A caller that tested its condition just before is
    // then already asleep when the notify comes, so it cannot miss the end.
    closed_.store(true);
    std::lock_guard lock(mutex_);
    replied_.notify_all();
}

bool DevToolsPipe::write_all(const std::string& message, Clock::time_point deadline) {
    std::lock_guard lock(write_mutex_);
    // A browser that died would raise SIGPIPE on this thread: keep it blocked and drop it.
    sigset_t pipe_signal;
    sigset_t previous;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
    std::size_t sent = 0;
    bool ok = true;
    while (sent < message.size()) {
        // A pipe may take only part of a long message; sent remembers how far it got, and the loop
        // goes on from there.
        const ssize_t wrote = ::write(to_browser_, message.data() + sent, message.size() - sent);
        if (wrote > 0) {
            sent += static_cast<std::size_t>(wrote);
            continue;
        }
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote < 0 && errno == EAGAIN) {
            pollfd fd{to_browser_, POLLOUT, 0};
            if (::poll(&fd, 1, remaining_ms(deadline)) > 0) continue;
        }
        ok = false;
        break;
    }
    // The blocked signal is pending on this thread and has to be consumed before the old mask
    // returns, or it would be delivered then. The zero timeout avoids waiting if none is there.
    if (!ok && errno == EPIPE) {
        const timespec zero{0, 0};
        sigtimedwait(&pipe_signal, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return ok;
}

// Returns the command's id, or 0 if it could not be written; ids start at 1, so 0 is free for
// that.
long DevToolsPipe::write_command(std::string_view method, json params, std::string_view session,
                                 Clock::time_point deadline, bool awaited) {
    long id;
    {
        std::lock_guard lock(mutex_);
        id = next_id_++;
        // The slot must exist before the write, because the reply can arrive before write_all()
        // returns and the reader drops replies without a slot.
        if (awaited) pending_[id] = std::nullopt;
    }
    json message = {{"id", id}, {"method", method}, {"params", std::move(params)}};
    if (!session.empty()) message["sessionId"] = session;
    // Invalid UTF-8 is replaced instead of making dump() throw. A NUL inside a string is escaped
    // by JSON, so the one appended next is the message's only zero byte.
    std::string text = message.dump(-1, ' ', false, json::error_handler_t::replace);
    text.push_back('\0');
    if (write_all(text, deadline)) return id;
    if (awaited) {
        std::lock_guard lock(mutex_);
        pending_.erase(id);
    }
    return 0;
}

// True means written, not obeyed. The write itself may take up to five seconds if the pipe is
// full.
bool DevToolsPipe::send(std::string_view method, json params, std::string_view session) {
    if (closed_.load()) return false;
    return write_command(method, std::move(params), session, Clock::now() + std::chrono::seconds(5),
                         false) != 0;
}

void DevToolsPipe::set_event_handler(EventHandler handler) {
    // The reader holds this mutex while a handler runs, so the lock waits for it to return. Called
    // from inside a handler, it would block on itself.
    std::lock_guard lock(event_mutex_);
    on_event_ = std::move(handler);
}

tl::expected<json, Fault> DevToolsPipe::call(std::string_view method, json params,
                                             std::string_view session,
                                             std::chrono::milliseconds limit) {
    // One deadline covers writing and waiting: if the write uses 10 of 30 seconds, 20 remain for
    // the reply.
    const auto deadline = Clock::now() + limit;
    if (closed_.load()) return tl::unexpected(Fault{FaultCode::Closed});
    const long id = write_command(method, std::move(params), session, deadline, true);
    if (id == 0) return tl::unexpected(Fault{FaultCode::NotSent});
    std::unique_lock lock(mutex_);
    replied_.wait_until(lock, deadline, [&] { return pending_[id].has_value() || closed_.load(); });
    // Taken out and erased under the same lock whether a reply came or not, so the map does not
    // grow with calls that timed out.
    std::optional<json> reply = std::move(pending_[id]);
    pending_.erase(id);
    lock.unlock();
    // The reply is looked at before closed_, so an answer that arrived just before the browser
    // ended still counts.
    if (!reply) {
        if (closed_.load()) return tl::unexpected(Fault{FaultCode::Closed});
        return tl::unexpected(Fault{FaultCode::CallTimedOut, std::string(method), limit});
    }
    if (reply->contains("error")) {
        const json& error = (*reply)["error"];
        return tl::unexpected(Fault{FaultCode::Refused, error.value("message", std::string())});
    }
    return reply->value("result", json::object());
}

// Does nothing without a process or once it was reaped. The same deadline bounds the request to
// close and the wait for the exit, so together they take about the grace given, not twice that.
void DevToolsPipe::close(std::chrono::milliseconds grace) {
    if (reaped_ || pid_ <= 0) return;
    const auto deadline = Clock::now() + grace;
    if (alive() && grace.count() > 0) {
        (void)call("Browser.close", json::object(), {}, grace);
    }
    while (!has_exited(pid_) && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The leader is at most a zombie now or about to be killed: sweep its whole group first,
    // then reap it.
    ::kill(-pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    // The reader has to be gone before the descriptors are closed, or it could poll a number that
    // meanwhile belongs to something else.
    stopping_.store(true);
    if (reader_.joinable()) reader_.join();
    ::close(to_browser_);
    ::close(from_browser_);
    closed_.store(true);
}

}  // namespace tovak::browser
