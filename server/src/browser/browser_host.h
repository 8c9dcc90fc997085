// One browser per server: started by the first web step, closed on request, after a while
// without use, or when the host goes away. The process is reaped and a temporary profile removed
// on every one of those paths.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tl/expected.hpp>

#include "browser/browser.h"

namespace tovak::browser {

struct HostOptions {
    std::filesystem::path program = "/usr/bin/chromium";
    std::optional<bool> headless;  // unset: from the environment
    std::chrono::milliseconds idle_limit{10 * 60 * 1000};
    std::filesystem::path temporary_root;  // where private profiles go; unset: the system's
    Limits limits;
    std::chrono::milliseconds start_limit{60'000};
};

class BrowserHost {
  public:
    explicit BrowserHost(HostOptions options = {});
    ~BrowserHost();
    BrowserHost(const BrowserHost&) = delete;
    BrowserHost& operator=(const BrowserHost&) = delete;

    // The browser for one step, held exclusively until the lease ends. With `profile`, the
    // browser runs on that persistent profile (restarted onto it when it ran on another);
    // without, whatever runs is used, or one starts on a fresh private profile.
    class Lease {
      public:
        Browser& operator*() const { return *browser_; }
        Browser* operator->() const { return browser_; }
        ~Lease();
        Lease(Lease&&) noexcept = default;
        Lease& operator=(Lease&&) noexcept = default;

      private:
        friend class BrowserHost;
        Lease(BrowserHost* host, std::unique_lock<std::mutex> lock, Browser* browser)
            : host_(host), lock_(std::move(lock)), browser_(browser) {}
        BrowserHost* host_;
        std::unique_lock<std::mutex> lock_;
        Browser* browser_;
    };
    tl::expected<Lease, std::string> use(
        const std::optional<std::filesystem::path>& profile = std::nullopt);

    // Closes the browser if it runs; true when one was running.
    bool close();

    bool running();
    std::optional<pid_t> pid();
    std::optional<std::filesystem::path> profile();  // the running browser's profile
    bool profile_is_temporary();

    // The host the server's web steps share: made on first use, gone with the last user.
    static std::shared_ptr<BrowserHost> shared();

  private:
    void close_locked();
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
