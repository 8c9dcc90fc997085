// One browser per server: started by the first web step, closed on request, after a while
// without use, or when the host goes away. The process is reaped and a temporary profile removed
// on every one of those paths.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tl/expected.hpp>
#include <vector>

#include "browser/browser.h"

namespace tovak::browser {

struct HostOptions {
    std::filesystem::path program = "/usr/bin/chromium";
    bool headless = true;
    std::chrono::milliseconds idle_limit{10 * 60 * 1000};
    std::filesystem::path temporary_root;  // where private profiles go; unset: the system's
    Limits limits;
    std::chrono::milliseconds start_limit{60'000};
    // Chromium cannot sandbox itself under root: there, and only there, it runs without.
    bool root = ::geteuid() == 0;
};

// The sandbox setting of each start to try, in order: with the sandbox always first for an
// ordinary user, without it only under root or, once that failed, where the user allowed it.
std::vector<bool> sandbox_attempts(bool root, bool unsandboxed_allowed);

// Why no browser could be had for a step.
struct UseError {
    Fault fault;
    bool no_sandbox = false;  // it would not start in its sandbox, and going without is not allowed
};

class BrowserHost {
  public:
    explicit BrowserHost(HostOptions options = {});
    ~BrowserHost();
    BrowserHost(const BrowserHost&) = delete;
    BrowserHost& operator=(const BrowserHost&) = delete;

    // The browser for one step, held exclusively until the lease ends. With `profile`, the
    // browser runs on that persistent profile; without, on a fresh private profile. A browser
    // running on another profile is closed first, so the user's own logins never serve a step
    // that did not ask for them. No page it shows can download anything.
    class Lease {
      public:
        Browser& operator*() const { return *browser_; }
        Browser* operator->() const { return browser_; }
        // This lease started the browser with a window of its own on the desktop.
        bool opened_window() const { return opened_window_; }
        ~Lease();
        Lease(Lease&&) noexcept = default;
        Lease& operator=(Lease&&) noexcept = default;

      private:
        friend class BrowserHost;
        Lease(BrowserHost* host, std::unique_lock<std::mutex> lock, Browser* browser,
              bool opened_window)
            : host_(host),
              lock_(std::move(lock)),
              browser_(browser),
              opened_window_(opened_window) {}
        BrowserHost* host_;
        std::unique_lock<std::mutex> lock_;
        Browser* browser_;
        bool opened_window_;
    };
    tl::expected<Lease, UseError> use(
        const std::optional<std::filesystem::path>& profile = std::nullopt,
        bool unsandboxed_allowed = false);

    // Closes the browser if it runs; true when one was running.
    bool close();

    bool running();
    std::optional<pid_t> pid();
    std::optional<std::filesystem::path> profile();  // the running browser's profile
    bool profile_is_temporary();

    // The host the server's web steps share: made on first use with that user's window setting,
    // gone with the last user.
    static std::shared_ptr<BrowserHost> shared(bool headless);

  private:
    void close_locked();
    tl::expected<std::unique_ptr<Browser>, UseError> start(const std::filesystem::path& profile,
                                                           bool unsandboxed_allowed);
    void idle_loop();

    HostOptions options_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::unique_ptr<Browser> browser_;
    std::filesystem::path profile_;
    bool temporary_profile_ = false;
    std::chrono::steady_clock::time_point last_used_;
    bool stopping_ = false;
    std::thread idle_thread_;
};

}  // namespace tovak::browser
