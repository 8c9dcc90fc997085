/*
 * Keeps one MCP server usable: a supervisor thread runs the handshake, restarts, tool list
 * refreshes and the closing of connections, while callers ask for a start through flags and wait
 * where they need the outcome. Status, flags, tool list and connections share one mutex, and
 * changed_ signals both the supervisor and the waiting callers. A tool call first goes through
 * ensure_ready, then checks the name against the list and sends its request with the mutex
 * released. Each launch has a generation number, by which a close or a list change reported from
 * an earlier connection is ignored.
 */
#include "mcp/server_session.h"

#include <algorithm>
#include <filesystem>
#include <set>

#include "mcp/tool_result.h"

namespace tovak::mcp {

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Pages of tools/list read at most, against a server whose cursor never ends.
constexpr int kToolPagesBound = 100;

// Gives an empty string for a non-object, a missing key or a value that is not text, so callers
// treat malformed fields from the server like absent ones.
std::string text_of(const json& object, const char* key) {
    if (!object.is_object()) return {};
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Three outcomes: true, false, or nullopt when the server said nothing usable, so that silence is
// not mistaken for an explicit false.
std::optional<bool> hint(const json& annotations, const char* key) {
    if (!annotations.is_object()) return std::nullopt;
    const auto found = annotations.find(key);
    if (found == annotations.end() || !found->is_boolean()) return std::nullopt;
    return found->get<bool>();
}

// An entry without a usable name is dropped, since a tool is called by its name. The name check
// also proves that the entry is an object, which value() below needs because it throws on other
// types.
std::optional<Tool> read_tool(const json& entry) {
    const std::string name = text_of(entry, "name");
    if (name.empty()) return std::nullopt;
    Tool tool{.name = name,
              .title = text_of(entry, "title"),
              .description = text_of(entry, "description")};
    if (const auto schema = entry.find("inputSchema"); schema != entry.end() && schema->is_object())
        tool.input_schema = *schema;
    if (const auto schema = entry.find("outputSchema");
        schema != entry.end() && schema->is_object())
        tool.output_schema = *schema;
    const json annotations = entry.value("annotations", json::object());
    // The tool's own title wins; the one in the annotations only fills a gap.
    if (tool.title.empty()) tool.title = text_of(annotations, "title");
    tool.annotations =
        ToolAnnotations{hint(annotations, "readOnlyHint"), hint(annotations, "destructiveHint"),
                        hint(annotations, "idempotentHint"), hint(annotations, "openWorldHint")};
    return tool;
}

// Follows nextCursor from page to page and returns the tools of all pages read. One failed page
// fails the whole listing, so a caller does not take a partial list for a complete one.
tl::expected<std::vector<Tool>, McpError> list_tools(RpcConnection& connection,
                                                     std::chrono::milliseconds timeout) {
    std::vector<Tool> tools;
    std::set<std::string> cursors;
    std::string cursor;
    for (int page = 0; page < kToolPagesBound; ++page) {
        json params = json::object();
        if (!cursor.empty()) params["cursor"] = cursor;
        auto listed = connection.request("tools/list", params, {.timeout = timeout});
        if (!listed) return tl::unexpected(listed.error());
        const auto entries = listed->find("tools");
        if (entries == listed->end() || !entries->is_array())
            return tl::unexpected(McpError{McpErrorCode::bad_answer, "tools/list without tools"});
        for (const json& entry : *entries) {
            if (auto tool = read_tool(entry)) tools.push_back(std::move(*tool));
        }
        cursor = text_of(*listed, "nextCursor");
        // Stops at a missing cursor or one seen before. With answers a, b, a the third insert
        // fails, so the loop ends after three requests instead of circling.
        if (cursor.empty() || !cursors.insert(cursor).second) break;
    }
    return tools;
}

// Percent-encodes byte by byte: a space (0x20) becomes %20, and é in UTF-8 becomes %C3%A9. The
// loop variable must stay unsigned, because a negative char would be invalid for isalnum and would
// index outside the hex table.
std::string file_uri(const std::string& path) {
    static const char* hex = "0123456789ABCDEF";
    std::string uri = "file://";
    for (const unsigned char c : path) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
            uri += static_cast<char>(c);
        } else {
            uri += '%';
            uri += hex[c >> 4];
            uri += hex[c & 15];
        }
    }
    return uri;
}

// Announces sampling and elicitation only when a callback exists for them, the same condition
// handlers() uses to accept such requests. Keep the two in step, or a server is offered something
// that is then refused.
json initialize_params(const ServerRequests& requests) {
    json capabilities{{"roots", {{"listChanged", true}}}};
    if (requests.sampling) capabilities["sampling"] = json::object();
    if (requests.elicitation) capabilities["elicitation"] = json::object();
    return json{
        {"protocolVersion", kProtocolVersions[0]},
        {"capabilities", capabilities},
        {"clientInfo",
         {{"name", "tovak-mate"}, {"title", "Tovak助手"}, {"version", TOVAK_SERVER_VERSION}}}};
}

bool speaks(const std::string& version) {
    return std::find(std::begin(kProtocolVersions), std::end(kProtocolVersions), version) !=
           std::end(kProtocolVersions);
}

}  // namespace

// name_ is declared before config_, so it is copied before config is moved from. The thread starts
// in the body, when every member it uses is built; it launches nothing until a start is wanted.
ServerSession::ServerSession(ServerConfig config, std::shared_ptr<const ServerRequests> requests,
                             HostOptions options)
    : name_(config.name),
      requests_(std::move(requests)),
      options_(options),
      log_(std::make_shared<RingLog>(options.log_bound)),
      config_(std::move(config)) {
    supervisor_ = std::thread([this] { supervise(); });
}

ServerSession::~ServerSession() { stop(); }

bool ServerSession::same_launch(const ServerConfig& other) const {
    std::lock_guard lock(mutex_);
    const ServerConfig& c = config_;
    return c.transport == other.transport && c.command == other.command && c.args == other.args &&
           c.cwd == other.cwd && c.env == other.env && c.url == other.url &&
           c.headers == other.headers && c.enabled == other.enabled;
}

// Swaps the configuration without touching a running process. A start is requested only when
// start_with_server turns from off to on for an enabled server, so repeating the same
// configuration does not start it again.
void ServerSession::update(ServerConfig config) {
    std::shared_ptr<RpcConnection> tell;
    bool start = false;
    {
        std::lock_guard lock(mutex_);
        if (config.roots != config_.roots) tell = connection_;
        start = config.start_with_server && !config_.start_with_server && config.enabled;
        config_ = std::move(config);
    }
    // Sent after the lock is released and the new configuration is stored: the server may react
    // with roots/list, and roots() takes the same mutex and must return the new folders.
    if (tell) (void)tell->notify("notifications/roots/list_changed");
    if (start) start_in_background();
}

// Only raises a flag for the supervisor and returns at once. While a restart is waiting for its
// backoff, this starts the server immediately instead.
void ServerSession::start_in_background() {
    std::lock_guard lock(mutex_);
    if (!config_.enabled || status_ == Status::ready || status_ == Status::starting) return;
    start_wanted_ = true;
    changed_.notify_all();
}

ServerState ServerSession::state() const {
    std::lock_guard lock(mutex_);
    return ServerState{.status = status_,
                       .error = error_,
                       .tools = tools_,
                       .protocol_version = protocol_version_,
                       .server_name = server_name_,
                       .server_version = server_version_,
                       .restarts = restarts_};
}

tl::expected<std::vector<Tool>, McpError> ServerSession::tools() {
    auto ready = ensure_ready();
    if (!ready) return tl::unexpected(ready.error());
    std::lock_guard lock(mutex_);
    return tools_;
}

// The shared pointer from ensure_ready keeps the connection object alive for the whole call, even
// if a crash meanwhile removes it from the session.
tl::expected<ToolResult, McpError> ServerSession::call(const std::string& tool,
                                                       const json& arguments,
                                                       const CallOptions& options) {
    auto ready = ensure_ready();
    if (!ready) return tl::unexpected(ready.error());
    const auto timeout = [&] {
        std::lock_guard lock(mutex_);
        return config_.request_timeout;
    }();
    if (!lists_tool(tool)) {
        // A server may add tools just after it started and say so a moment later: a name not
        // listed yet is looked up once more before it is refused.
        auto listed = list_tools(**ready, timeout);
        if (!listed) return tl::unexpected(listed.error());
        std::lock_guard lock(mutex_);
        // The lookup ran without the lock, so the session may have moved to another connection; a
        // list from the old one must not overwrite the current tools.
        if (connection_ == *ready) tools_ = *listed;
    }
    if (!lists_tool(tool)) return tl::unexpected(McpError{McpErrorCode::unknown_tool, tool});
    // A progress token is always asked for: progress also keeps a long call within its limit.
    auto on_progress = [report = options.on_progress](const Progress& step) {
        if (report) report(step);
    };
    auto result = (*ready)->request(
        "tools/call",
        json{{"name", tool}, {"arguments", arguments.is_object() ? arguments : json::object()}},
        {.timeout = timeout, .cancel = options.cancel, .on_progress = on_progress});
    if (!result) return tl::unexpected(result.error());
    if (!result->is_object())
        return tl::unexpected(
            McpError{McpErrorCode::bad_answer, "tools/call result not an object"});
    return read_tool_result(*result, options.result_bound);
}

bool ServerSession::lists_tool(const std::string& tool) const {
    std::lock_guard lock(mutex_);
    return std::any_of(tools_.begin(), tools_.end(),
                       [&](const Tool& listed) { return listed.name == tool; });
}

// Returns the live connection, or waits for one start attempt and returns its result. Callers
// arriving together share the attempt, because only the first raises start_wanted_. It does not
// look at the restart bound, so a call can still start a server whose automatic restarts are used
// up.
tl::expected<std::shared_ptr<RpcConnection>, McpError> ServerSession::ensure_ready() {
    std::unique_lock lock(mutex_);
    if (!config_.enabled) return tl::unexpected(McpError{McpErrorCode::disabled, name_});
    if (status_ == Status::ready) return connection_;
    if (status_ != Status::starting && !start_wanted_) {
        start_wanted_ = true;
        restart_at_.reset();
        changed_.notify_all();
    }
    // Status alone cannot show that the awaited attempt is over, as it may still say failed from
    // the one before. With 3 attempts done the target is 4, which is either the start now running
    // or the one just requested.
    const std::uint64_t target = attempts_done_ + 1;
    changed_.wait(lock, [&] { return quit_ || attempts_done_ >= target; });
    if (status_ == Status::ready) return connection_;
    if (quit_) return tl::unexpected(McpError{McpErrorCode::connection_lost, "stopped"});
    return tl::unexpected(error_.value_or(McpError{McpErrorCode::failed}));
}

// Can be called again, as the destructor does after an explicit stop: the thread is joined only
// while joinable. The connection being launched is closed outside the lock, since its handlers
// take the same mutex.
void ServerSession::stop() {
    std::shared_ptr<RpcConnection> launching;
    {
        std::lock_guard lock(mutex_);
        quit_ = true;
        launching = launching_;
        changed_.notify_all();
    }
    if (launching) launching->close();
    if (supervisor_.joinable()) supervisor_.join();
}

// Does one job per turn: retired connections first, then a start, then a refresh. Work left over
// keeps the predicate true, so the next wait returns at once. The lock is dropped around anything
// slow, or state() and the handlers would block meanwhile.
void ServerSession::supervise() {
    std::unique_lock lock(mutex_);
    const auto due = [&] { return restart_at_ && Clock::now() >= *restart_at_; };
    const auto work = [&] {
        return quit_ || start_wanted_ || refresh_wanted_ || !retired_.empty() || due();
    };
    while (true) {
        if (restart_at_) {
            changed_.wait_until(lock, *restart_at_, work);
        } else {
            changed_.wait(lock, work);
        }
        if (quit_) break;
        if (!retired_.empty()) {
            auto closing = std::move(retired_);
            retired_.clear();
            lock.unlock();
            closing.clear();  // each closes as it goes
            lock.lock();
        } else if (start_wanted_ || due()) {
            start_wanted_ = false;
            restart_at_.reset();
            status_ = Status::starting;
            // The new number is set before the connection exists, so its handlers match from their
            // first message. The configuration is copied because update() may replace config_
            // while launch runs unlocked.
            const std::uint64_t generation = ++generation_;
            const ServerConfig config = config_;
            changed_.notify_all();
            lock.unlock();
            auto outcome = launch(config, generation);
            lock.lock();
            finish_launch(std::move(outcome));
        } else if (refresh_wanted_) {
            refresh_tools(lock);
        }
    }
    // Connections are taken out under the lock but released after it, for the same reason as in
    // the loop.
    std::vector<std::shared_ptr<RpcConnection>> closing = std::move(retired_);
    if (connection_) closing.push_back(std::move(connection_));
    status_ = Status::stopped;
    lock.unlock();
    closing.clear();
}

// Runs unlocked on the supervisor thread: open, initialize, check the version, confirm with
// notifications/initialized, then list tools. It leaves status and tools alone and hands
// everything to finish_launch, so a half-finished start is not visible as ready.
tl::expected<ServerSession::Launched, McpError> ServerSession::launch(const ServerConfig& config,
                                                                      std::uint64_t generation) {
    auto channel = config.transport == Transport::stdio ? make_stdio_channel(config, log_)
                                                        : make_http_channel(config, log_);
    auto connection =
        std::make_shared<RpcConnection>(std::move(channel), handlers(generation), log_);
    const auto failed = [&](McpError why) -> tl::expected<Launched, McpError> {
        connection->close();
        log_->note("start failed: " + why.detail);
        return tl::unexpected(std::move(why));
    };
    {
        std::lock_guard lock(mutex_);
        // Checking quit_ and publishing launching_ under one lock closes a gap: either stop()
        // finds the connection and closes it, or this start sees quit_ and gives up.
        if (quit_) return tl::unexpected(McpError{McpErrorCode::connection_lost, "stopped"});
        launching_ = connection;
    }
    if (auto opened = connection->open(); !opened) return failed(opened.error());
    auto answer = connection->request("initialize", initialize_params(*requests_),
                                      {.timeout = config.request_timeout});
    if (!answer) return failed(answer.error());
    const std::string version = text_of(*answer, "protocolVersion");
    // A missing version reads as empty and is refused here too. Passing this check also proves
    // that the answer is an object, which the value() calls below rely on.
    if (!speaks(version)) return failed(McpError{McpErrorCode::protocol_mismatch, version});
    connection->channel().agreed(version);
    if (auto told = connection->notify("notifications/initialized"); !told)
        return failed(told.error());
    connection->channel().initialized();
    Launched launched{.connection = connection, .protocol_version = version};
    const json info = answer->value("serverInfo", json::object());
    launched.server_name = text_of(info, "name");
    launched.server_version = text_of(info, "version");
    const json capabilities = answer->value("capabilities", json::object());
    // A server that does not announce tools is not asked for them; it becomes ready with an empty
    // list.
    if (capabilities.is_object() && capabilities.contains("tools")) {
        auto tools = list_tools(*connection, config.request_timeout);
        if (!tools) return failed(tools.error());
        launched.tools = std::move(*tools);
    }
    log_->note("ready: protocol " + version + ", " + std::to_string(launched.tools.size()) +
               " tools");
    return launched;
}

// Needs the mutex held. Waiters are notified before the status is set, but cannot run until the
// supervisor lets go of the lock, so they see the complete outcome.
void ServerSession::finish_launch(tl::expected<Launched, McpError> outcome) {
    launching_.reset();
    ++attempts_done_;
    changed_.notify_all();
    if (!outcome) {
        status_ = Status::failed;
        error_ = outcome.error();
        tools_.clear();
        schedule_restart();
        return;
    }
    status_ = Status::ready;
    error_.reset();
    connection_ = std::move(outcome->connection);
    tools_ = std::move(outcome->tools);
    protocol_version_ = std::move(outcome->protocol_version);
    server_name_ = std::move(outcome->server_name);
    server_version_ = std::move(outcome->server_version);
}

// Needs the mutex held. restarts_ is not lowered by a successful start, so the bound covers the
// whole life of the session.
void ServerSession::schedule_restart() {
    if (restarts_ >= options_.restart_attempts) return;
    auto backoff = options_.first_backoff;
    // With a first backoff of 1 s and a maximum of 10 s, the waits are 1, 2, 4, 8 and then 10 s.
    // Stopping at the maximum also keeps the doubling from overflowing after many restarts.
    for (int i = 0; i < restarts_ && backoff < options_.max_backoff; ++i) backoff *= 2;
    backoff = std::min(backoff, options_.max_backoff);
    ++restarts_;
    restart_at_ = Clock::now() + backoff;
    log_->note("restarting in " + std::to_string(backoff.count()) + " ms");
}

// Acts only for the current connection while it is ready, so a repeated report does not schedule a
// second restart.
void ServerSession::crashed(std::uint64_t generation, McpError why) {
    std::lock_guard lock(mutex_);
    if (generation != generation_ || quit_ || status_ != Status::ready) return;
    status_ = Status::failed;
    error_ = std::move(why);
    tools_.clear();
    // This runs in the connection's own closed handler, where dropping the last reference could
    // destroy the object still calling us. The supervisor releases it instead.
    if (connection_) retired_.push_back(std::move(connection_));
    schedule_restart();
    changed_.notify_all();
}

// Takes the lock held and returns it held, but releases it during the request. A failed listing
// keeps the old tools.
void ServerSession::refresh_tools(std::unique_lock<std::mutex>& lock) {
    // Cleared before the request, so a change announced while the list is being read triggers
    // another round.
    refresh_wanted_ = false;
    auto connection = connection_;
    if (!connection || status_ != Status::ready) return;
    const auto timeout = config_.request_timeout;
    lock.unlock();
    auto tools = list_tools(*connection, timeout);
    lock.lock();
    if (!tools) {
        log_->note("tools/list after a change failed: " + tools.error().detail);
    } else if (connection == connection_) {
        tools_ = std::move(*tools);
        changed_.notify_all();
    }
}

RpcConnection::Handlers ServerSession::handlers(std::uint64_t generation) {
    RpcConnection::Handlers handlers;
    handlers.quick = [this](const std::string& method,
                            const json&) -> RpcConnection::Handlers::Answer {
        if (method == "roots/list") return roots();
        return tl::unexpected(RpcError{kMethodNotFound, "Method not found: " + method});
    };
    handlers.waits = [this](const std::string& method) {
        return (method == "sampling/createMessage" && requests_->sampling) ||
               (method == "elicitation/create" && requests_->elicitation);
    };
    handlers.waiting = [this](const std::string& method, const json& params) {
        return ask_caller(method, params);
    };
    // Status is not checked here: a change announced during the launch stays flagged and is
    // handled once the launch is finished.
    handlers.notification = [this, generation](const std::string& method, const json& params) {
        if (method == "notifications/tools/list_changed") {
            std::lock_guard lock(mutex_);
            if (generation != generation_) return;
            refresh_wanted_ = true;
            changed_.notify_all();
        } else if (method == "notifications/message") {
            log_->note("server says (" + text_of(params, "level") +
                       "): " + params.value("data", json()).dump().substr(0, 500));
        }
    };
    handlers.closed = [this, generation](McpError why) { crashed(generation, std::move(why)); };
    return handlers;
}

// Called without the mutex, since the callback may wait a long time. The waits handler admits only
// methods whose callback is set, so ask is not empty here.
RpcConnection::Handlers::Answer ServerSession::ask_caller(const std::string& method,
                                                          const json& params) {
    const auto& ask =
        method == "sampling/createMessage" ? requests_->sampling : requests_->elicitation;
    auto answer = ask(name_, params);
    if (!answer) return tl::unexpected(RpcError{-1, answer.error()});
    return *answer;
}

// For /srv/docs the name is docs. A path ending in a slash has an empty filename, so the whole
// path serves as the name.
json ServerSession::roots() const {
    std::lock_guard lock(mutex_);
    json list = json::array();
    for (const std::string& folder : config_.roots) {
        const std::string name = std::filesystem::path(folder).filename().string();
        list.push_back({{"uri", file_uri(folder)}, {"name", name.empty() ? folder : name}});
    }
    return json{{"roots", list}};
}

}  // namespace tovak::mcp
