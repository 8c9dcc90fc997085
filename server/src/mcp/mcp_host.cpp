/*
 * Keeps one session per configured server and passes each request to the session of the named
 * server. configure compares the new list with the present sessions and keeps, replaces or stops
 * them. Lookups take a shared pointer under the mutex and work after releasing it, so a slow call
 * does not hold the lock and its session outlives removal from the list. CancelToken lets another
 * thread end a waiting call through a hook.
 */
#include "mcp/mcp_host.h"

#include <algorithm>
#include <set>

#include "mcp/server_session.h"

namespace tovak::mcp {

// The hook is copied and run after the lock is released, because one that calls cancelled() or
// on_cancel() would otherwise deadlock. A second cancel returns early and does not run it again.
void CancelToken::cancel() {
    std::function<void()> hook;
    {
        std::lock_guard lock(mutex_);
        if (cancelled_) return;
        cancelled_ = true;
        hook = hook_;
    }
    if (hook) hook();
}

bool CancelToken::cancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

void CancelToken::on_cancel(std::function<void()> hook) {
    bool now;
    {
        // Storing the hook and reading the flag under one lock means a concurrent cancel either is
        // seen here or finds the new hook, so the hook is neither missed nor run twice.
        std::lock_guard lock(mutex_);
        hook_ = hook;
        now = cancelled_;
    }
    if (now && hook) hook();
}

struct McpHost::Impl {
    std::shared_ptr<const ServerRequests> requests;
    HostOptions options;
    mutable std::mutex mutex;
    std::vector<std::shared_ptr<ServerSession>> sessions;  // in the configured order

    std::shared_ptr<ServerSession> find(const std::string& name) const {
        std::lock_guard lock(mutex);
        for (const auto& session : sessions) {
            if (session->name() == name) return session;
        }
        return nullptr;
    }
};

McpHost::McpHost(ServerRequests requests, HostOptions options) : impl_(std::make_unique<Impl>()) {
    impl_->requests = std::make_shared<const ServerRequests>(std::move(requests));
    impl_->options = options;
}

// With an empty list nothing is kept, so configure stops every session.
McpHost::~McpHost() { configure({}); }

void McpHost::configure(std::vector<ServerConfig> servers) {
    std::vector<std::shared_ptr<ServerSession>> kept, started, stopping;
    std::vector<std::pair<std::shared_ptr<ServerSession>, ServerConfig>> updated;
    {
        std::lock_guard lock(impl_->mutex);
        std::set<std::string> names;
        for (ServerConfig& config : servers) {
            if (!names.insert(config.name).second) continue;  // the first of a name counts
            const auto old =
                std::find_if(impl_->sessions.begin(), impl_->sessions.end(),
                             [&](const auto& session) { return session->name() == config.name; });
            // A session whose launch is unchanged is reused and gets the new config through
            // update; otherwise a new one is made and the old one lands in stopping.
            if (old != impl_->sessions.end() && (*old)->same_launch(config)) {
                updated.emplace_back(*old, std::move(config));
                kept.push_back(*old);
                continue;
            }
            const bool start = config.enabled && config.start_with_server;
            auto session =
                std::make_shared<ServerSession>(std::move(config), impl_->requests, impl_->options);
            if (start) started.push_back(session);
            kept.push_back(std::move(session));
        }
        for (const auto& session : impl_->sessions) {
            // Sessions are compared by pointer, not by name: a changed server has an old and a new
            // session under one name, and only the old one may stop.
            if (std::find(kept.begin(), kept.end(), session) == kept.end())
                stopping.push_back(session);
        }
        impl_->sessions = kept;
    }
    // Outside the lock: telling a server its roots changed is a request that may take a while.
    for (auto& [session, config] : updated) session->update(std::move(config));
    // Stops come before starts, so a replaced server's old session is told to stop before its
    // successor is started here.
    for (const auto& session : stopping) session->stop();
    for (const auto& session : started) session->start_in_background();
}

std::vector<std::pair<std::string, ServerState>> McpHost::states() const {
    std::vector<std::shared_ptr<ServerSession>> sessions;
    {
        std::lock_guard lock(impl_->mutex);
        sessions = impl_->sessions;
    }
    std::vector<std::pair<std::string, ServerState>> out;
    for (const auto& session : sessions) out.emplace_back(session->name(), session->state());
    return out;
}

std::optional<ServerState> McpHost::state(const std::string& server) const {
    const auto session = impl_->find(server);
    if (!session) return std::nullopt;
    return session->state();
}

tl::expected<std::vector<Tool>, McpError> McpHost::tools(const std::string& server) {
    const auto session = impl_->find(server);
    if (!session) return tl::unexpected(McpError{McpErrorCode::unknown_server, server});
    return session->tools();
}

tl::expected<ToolResult, McpError> McpHost::call_tool(const std::string& server,
                                                      const std::string& tool,
                                                      const nlohmann::json& arguments,
                                                      const CallOptions& options) {
    const auto session = impl_->find(server);
    if (!session) return tl::unexpected(McpError{McpErrorCode::unknown_server, server});
    return session->call(tool, arguments, options);
}

std::string McpHost::log(const std::string& server) const {
    const auto session = impl_->find(server);
    return session ? session->log() : std::string();
}

McpHost::TestResult McpHost::test(const ServerConfig& server) {
    HostOptions once = impl_->options;
    // Without restarts, a server that fails is reported at once instead of after the waits between
    // attempts.
    once.restart_attempts = 0;
    ServerConfig config = server;
    config.enabled = true;
    ServerSession session(std::move(config), impl_->requests, once);
    (void)session.tools();
    // tools() was called to start the server; its outcome is read from the state, which is copied
    // together with the log before stop() can change either.
    TestResult result{session.state(), session.log()};
    session.stop();
    return result;
}

}  // namespace tovak::mcp
