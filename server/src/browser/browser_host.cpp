/*
 * Keeps at most one browser process per host and lends it out one step at a time. `use` closes a
 * browser that has died or has another profile, starts one if none is left, and returns a `Lease`
 * that carries the lock on `mutex_`. Until the lease ends, other callers and the idle thread wait.
 * The idle thread closes a browser left unused for `idle_limit`, and takes its temporary profile
 * with it.
 */
#include "browser/browser_host.h"

#include <sys/stat.h>

#include <cstdlib>
#include <vector>

#include "util/log.h"

namespace tovak::browser {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

BrowserHost::BrowserHost(HostOptions options) : options_(std::move(options)) {
    idle_thread_ = std::thread([this] { idle_loop(); });
}

// The browser is closed under the lock, but the join comes after it is released: the idle thread
// needs the mutex to wake and see `stopping_`.
BrowserHost::~BrowserHost() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        close_locked();
    }
    wake_.notify_all();
    idle_thread_.join();
}

// A lease without the lock does nothing. Otherwise the idle time restarts here, at the end of the
// step, and the notify matters after a first start: with no browser the idle loop sleeps without a
// deadline.
BrowserHost::Lease::~Lease() {
    if (!host_ || !lock_.owns_lock()) return;
    host_->last_used_ = Clock::now();
    lock_.unlock();
    host_->wake_.notify_all();
}

std::vector<bool> sandbox_attempts(bool root, bool unsandboxed_allowed) {
    if (root) return {false};
    if (unsandboxed_allowed) return {true, false};
    return {true};
}

tl::expected<std::unique_ptr<Browser>, UseError> BrowserHost::start(const fs::path& profile,
                                                                    bool unsandboxed_allowed) {
    LaunchOptions launch{options_.program, profile, options_.headless, true, options_.start_limit};
    Fault failure{FaultCode::SpawnFailed};
    for (const bool sandbox : sandbox_attempts(options_.root, unsandboxed_allowed)) {
        launch.sandbox = sandbox;
        auto pipe = DevToolsPipe::launch(launch);
        std::error_code ec;
        // Another attempt makes sense only when the sandbox may be the cause. A failure without
        // it, or a missing program, is final.
        if (!pipe && (!sandbox || !fs::exists(options_.program, ec))) {
            return tl::unexpected(UseError{pipe.error()});
        }
        if (!pipe) {
            failure = pipe.error();
            log::warn("browser did not start in its sandbox (fault " +
                      std::to_string(static_cast<int>(failure.code)) + "): " + failure.detail);
            continue;
        }
        log::info("browser started (pid " + std::to_string((*pipe)->pid()) + ", sandbox " +
                  (sandbox ? "on" : "off") + ")");
        auto browser = std::make_unique<Browser>(std::move(*pipe), options_.limits);
        if (auto confined = browser->confine(); !confined) {
            browser->pipe().close(std::chrono::milliseconds(0));
            return tl::unexpected(UseError{confined.error()});
        }
        return browser;
    }
    // Reached only when the sandboxed start failed and no unsandboxed one was permitted; the
    // `true` sets this apart from the other failures.
    return tl::unexpected(UseError{failure, true});
}

tl::expected<BrowserHost::Lease, UseError> BrowserHost::use(const std::optional<fs::path>& profile,
                                                            bool unsandboxed_allowed) {
    std::unique_lock lock(mutex_);
    if (browser_ && !browser_->pipe().alive()) {
        log::info("browser ended by itself; starting a new one when needed");
        close_locked();
    }
    // Without a profile, any temporary one will do, so two such calls in a row share a browser. A
    // named profile must equal the running one as a path; `/a/b` and `/a/./b` count as different.
    const bool other_profile =
        profile ? temporary_profile_ || *profile != profile_ : !temporary_profile_;
    if (browser_ && other_profile) close_locked();
    bool opened_window = false;
    if (!browser_) {
        fs::path dir;
        bool temporary = false;
        std::error_code ec;
        if (profile) {
            dir = *profile;
            fs::create_directories(dir, ec);
            if (ec) return tl::unexpected(UseError{Fault{FaultCode::ProfileFailed, ec.message()}});
            ::chmod(dir.c_str(), 0700);
        } else {
            fs::path root = options_.temporary_root.empty() ? fs::temp_directory_path(ec)
                                                            : options_.temporary_root;
            std::string pattern = (root / "tovak-browser-XXXXXX").string();
            // `mkdtemp` writes the final name over the X's, so it needs a writable,
            // null-terminated copy.
            std::vector<char> buffer(pattern.begin(), pattern.end());
            buffer.push_back('\0');
            if (!::mkdtemp(buffer.data())) {
                return tl::unexpected(UseError{Fault{FaultCode::TemporaryProfileFailed}});
            }
            dir = buffer.data();
            temporary = true;
        }
        auto started = start(dir, unsandboxed_allowed);
        if (!started) {
            // Only a directory made here is removed; a named profile stays on disk.
            if (temporary) fs::remove_all(dir, ec);
            return tl::unexpected(started.error());
        }
        browser_ = std::move(*started);
        profile_ = dir;
        temporary_profile_ = temporary;
        opened_window = !options_.headless;
    }
    last_used_ = Clock::now();
    Browser* browser = browser_.get();
    return Lease(this, std::move(lock), browser, opened_window);
}

// The caller must hold `mutex_`. The process is closed before its temporary profile is deleted,
// and the pid is read first because the log line needs it after the reset.
void BrowserHost::close_locked() {
    if (!browser_) return;
    const pid_t pid = browser_->pipe().pid();
    browser_->pipe().close();
    browser_.reset();
    if (temporary_profile_) {
        std::error_code ec;
        fs::remove_all(profile_, ec);
    }
    profile_.clear();
    temporary_profile_ = false;
    log::info("browser closed (pid " + std::to_string(pid) + ")");
}

bool BrowserHost::close() {
    std::lock_guard lock(mutex_);
    const bool was = browser_ != nullptr;
    close_locked();
    return was;
}

// Waits for a lease in use, so a thread must not call this while holding one; the same goes for
// the other queries and `close`.
bool BrowserHost::running() {
    std::lock_guard lock(mutex_);
    return browser_ && browser_->pipe().alive();
}

std::optional<pid_t> BrowserHost::pid() {
    std::lock_guard lock(mutex_);
    if (!browser_) return std::nullopt;
    return browser_->pipe().pid();
}

std::optional<fs::path> BrowserHost::profile() {
    std::lock_guard lock(mutex_);
    if (!browser_) return std::nullopt;
    return profile_;
}

bool BrowserHost::profile_is_temporary() {
    std::lock_guard lock(mutex_);
    return browser_ && temporary_profile_;
}

void BrowserHost::idle_loop() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (!browser_) {
            wake_.wait(lock);
            continue;
        }
        const auto due = last_used_ + options_.idle_limit;
        // Checked again after every wake, as `last_used_` may have moved. With a limit of 5
        // minutes and a step of 8, the loop wakes at 5, gets the mutex at 8 and finds the deadline
        // now at 13.
        if (Clock::now() >= due) {
            log::info("browser idle; closing it");
            close_locked();
            continue;
        }
        wake_.wait_until(lock, due);
    }
}

// Only a weak reference is kept, so the host lives as long as its callers hold it. `headless`
// counts only for the call that creates it.
std::shared_ptr<BrowserHost> BrowserHost::shared(bool headless) {
    static std::mutex guard;
    static std::weak_ptr<BrowserHost> current;
    std::lock_guard lock(guard);
    if (auto host = current.lock()) return host;
    HostOptions options;
    options.headless = headless;
    auto host = std::make_shared<BrowserHost>(std::move(options));
    current = host;
    return host;
}

}  // namespace tovak::browser
