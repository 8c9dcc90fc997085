// One Chromium process driven over the DevTools protocol on a pipe: the browser reads commands
// from its fd 3 and writes replies and events to its fd 4, each a JSON object ended by NUL. No
// debugging port is opened, so no other program on the machine can reach the browser.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tl/expected.hpp>
#include <vector>

#include "browser/fault.h"

namespace tovak::browser {

struct LaunchOptions {
    std::filesystem::path program = "/usr/bin/chromium";
    std::filesystem::path profile;  // --user-data-dir
    bool headless = true;
    // Off only where the sandbox cannot work at all (root) or the user allowed going without.
    bool sandbox = true;
    std::chrono::milliseconds start_limit{60'000};  // until the browser answers its first call
};

class DevToolsPipe {
  public:
    // Starts the browser in its own process group and waits until it answers.
    static tl::expected<std::unique_ptr<DevToolsPipe>, Fault> launch(const LaunchOptions& options);
    ~DevToolsPipe();
    DevToolsPipe(const DevToolsPipe&) = delete;
    DevToolsPipe& operator=(const DevToolsPipe&) = delete;

    // One command and its result. `session` addresses a page attached with flatten; empty
    // addresses the browser. The protocol's own errors come back as `Refused` with its message.
    tl::expected<nlohmann::json, Fault> call(
        std::string_view method, nlohmann::json params = nlohmann::json::object(),
        std::string_view session = {}, std::chrono::milliseconds limit = std::chrono::seconds(30));

    // A command whose reply nobody waits for; safe from the event handler.
    bool send(std::string_view method, nlohmann::json params, std::string_view session = {});

    // Called on the reading thread with every event (a message without an id). Unset: events
    // are dropped. Returns only once no earlier handler is running any more.
    using EventHandler = std::function<void(const nlohmann::json& event)>;
    void set_event_handler(EventHandler handler);

    // False once the browser closed its end of the pipe (it ended or crashed).
    bool alive() const { return !closed_.load(); }
    pid_t pid() const { return pid_; }

    // Asks the browser to close, waits up to `grace`, then kills what is left of its process
    // group and reaps it. Safe to call twice.
    void close(std::chrono::milliseconds grace = std::chrono::seconds(10));

  private:
    DevToolsPipe() = default;
    void read_loop();
    bool write_all(const std::string& message, std::chrono::steady_clock::time_point deadline);
    long write_command(std::string_view method, nlohmann::json params, std::string_view session,
                       std::chrono::steady_clock::time_point deadline, bool awaited);

    pid_t pid_ = -1;
    int to_browser_ = -1;
    int from_browser_ = -1;
    std::thread reader_;
    std::atomic<bool> closed_{false};
    std::atomic<bool> stopping_{false};
    bool reaped_ = false;

    std::mutex write_mutex_;
    std::mutex mutex_;
    std::condition_variable replied_;
    long next_id_ = 1;
    std::map<long, std::optional<nlohmann::json>> pending_;

    std::mutex event_mutex_;
    EventHandler on_event_;
};

}  // namespace tovak::browser
