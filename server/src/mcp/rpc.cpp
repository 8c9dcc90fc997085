/*
 * Sends numbered requests over a channel and sorts what comes back. `request` registers a
 * `Pending` record, then sends and sleeps in `wait`; the channel's events reach `receive`, which
 * passes answers to `settle` and progress to `progress`, and these update the record and wake the
 * sleeper. Requests made by the server go through `answer` and `reply` instead. `mutex_` guards
 * the pending map, the numbering and the end state, and it is released before a message is sent, a
 * handler is called or a thread is joined.
 */
#include "mcp/rpc.h"

namespace tovak::mcp {

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Requests of the server that wait for the user at the same time; more are refused.
constexpr std::size_t kWaitingAnswersBound = 4;
// Progress moves a request's time limit on, but never past this many times the limit.
constexpr int kProgressStretch = 10;

// Requests go out with integer ids, so an id of another type, such as the string "7", matches none
// of them.
std::optional<long> numeric_id(const json& id) {
    if (id.is_number_integer()) return id.get<long>();
    return std::nullopt;
}

// Code -32601 with the message "Method not found" becomes "-32601: Method not found"; without a
// text message the number stands alone, and a missing code counts as 0.
std::string error_detail(const json& error) {
    if (!error.is_object()) return "malformed error";
    std::string detail = std::to_string(error.value("code", 0));
    if (const auto message = error.find("message"); message != error.end() && message->is_string())
        detail += ": " + message->get<std::string>();
    return detail;
}

// A key that is missing or holds no string gives an empty text, not an exception.
std::string text_of(const json& object, const char* key) {
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

RpcConnection::RpcConnection(std::unique_ptr<Channel> channel, Handlers handlers,
                             std::shared_ptr<RingLog> log)
    : channel_(std::move(channel)), handlers_(std::move(handlers)), log_(std::move(log)) {}

// Closing here ends the channel and joins the answering threads while the members they use still
// exist.
RpcConnection::~RpcConnection() { close(); }

tl::expected<void, McpError> RpcConnection::open() {
    auto opened = channel_->open(ChannelEvents{
        .message = [this](json message) { receive(std::move(message)); },
        .request_failed = [this](const json& id, McpError why) { settle(id, tl::unexpected(why)); },
        .closed = [this](McpError why) { lost(std::move(why)); },
    });
    std::lock_guard lock(mutex_);
    // `close` may have run while the channel was opening; the caller then gets `connection_lost`
    // even if the opening itself succeeded.
    if (closed_) return tl::unexpected(McpError{McpErrorCode::connection_lost, "closed"});
    return opened;
}

tl::expected<json, McpError> RpcConnection::request(const std::string& method, json params,
                                                    const RequestOptions& options) {
    auto pending = std::make_shared<Pending>();
    pending->on_progress = options.on_progress;
    const auto started = Clock::now();
    pending->last_heard = started;
    long id;
    {
        std::lock_guard lock(mutex_);
        if (ended_) return tl::unexpected(*ended_);
        id = next_id_++;
        // Registered before the message is sent, because the answer can arrive on the channel's
        // thread before `wait` takes the lock.
        pending_[id] = pending;
    }
    // Params that are not an object are replaced by an empty one, so that `_meta` can be added.
    // The id doubles as the progress token, which is how `progress` finds this request again.
    if (!params.is_object()) params = json::object();
    if (options.on_progress) params["_meta"]["progressToken"] = id;
    const json message{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}};
    if (options.cancel) {
        // Taking the mutex before notifying keeps the wake-up from falling between the waiter's
        // check of the token and its sleep, where it would be lost.
        options.cancel->on_cancel([this] {
            std::lock_guard lock(mutex_);
            changed_.notify_all();
        });
    }
    tl::expected<json, McpError> outcome = wait(id, *pending, message, options, started);
    // The callback holds `this`, so it is taken off the token before the request returns.
    if (options.cancel) options.cancel->on_cancel({});
    // In these two cases the server may still be working, so it is told to stop. An answer that
    // comes later finds no pending record and ends up as a note in the log.
    if (!outcome && (outcome.error().code == McpErrorCode::cancelled ||
                     outcome.error().code == McpErrorCode::timed_out)) {
        abandon(id, outcome.error().code == McpErrorCode::cancelled ? "cancelled by the user"
                                                                    : "timed out");
    }
    return outcome;
}

tl::expected<json, McpError> RpcConnection::wait(long id, Pending& pending, const json& message,
                                                 const RequestOptions& options,
                                                 Clock::time_point started) {
    // Nothing will answer a message that was not sent, so the record is dropped at once and the
    // channel's error returned.
    if (auto sent = channel_->send(message); !sent) {
        std::lock_guard lock(mutex_);
        pending_.erase(id);
        return tl::unexpected(sent.error());
    }
    // With a timeout of 30 s, a silent request ends at 30 s; progress at 20 s moves the deadline
    // to 50 s, and further progress can move it up to 300 s after the start.
    const auto latest = started + options.timeout * kProgressStretch;
    std::unique_lock lock(mutex_);
    while (true) {
        // The order decides ties: an answer that is already there wins over cancellation,
        // cancellation over the end of the connection, and that over the time limit.
        if (pending.outcome) break;
        if (options.cancel && options.cancel->cancelled()) {
            pending.outcome = tl::unexpected(McpError{McpErrorCode::cancelled});
            break;
        }
        if (ended_) {
            pending.outcome = tl::unexpected(*ended_);
            break;
        }
        const auto deadline = std::min(latest, pending.last_heard + options.timeout);
        if (Clock::now() >= deadline) {
            pending.outcome = tl::unexpected(
                McpError{McpErrorCode::timed_out, std::to_string(options.timeout.count()) + " ms"});
            break;
        }
        // All requests share `changed_`, so a wake-up may be meant for another one; the loop
        // checks everything again, including a deadline that progress has moved.
        changed_.wait_until(lock, deadline);
    }
    // `request` still holds a shared pointer to the record, so the reference stays valid after the
    // erase.
    pending_.erase(id);
    return std::move(*pending.outcome);
}

tl::expected<void, McpError> RpcConnection::notify(const std::string& method, json params) {
    return channel_->send(json{{"jsonrpc", "2.0"}, {"method", method}, {"params", params}});
}

void RpcConnection::abandon(long id, const char* reason) {
    (void)notify("notifications/cancelled", json{{"requestId", id}, {"reason", reason}});
}

void RpcConnection::receive(json message) {
    // A batch is handled one message at a time, in its order.
    if (message.is_array()) {
        for (const json& one : message) receive_one(one);
    } else {
        receive_one(message);
    }
}

void RpcConnection::receive_one(const json& message) {
    if (!message.is_object()) return;
    const auto method = message.find("method");
    const auto id = message.find("id");
    // A method marks a request or a notification and is looked at before the id, since the
    // server's own ids could equal ours. A null id counts as none.
    if (method != message.end() && method->is_string()) {
        const json params = message.value("params", json::object());
        if (id != message.end() && !id->is_null()) {
            answer(*id, method->get<std::string>(), params);
        } else if (*method == "notifications/progress") {
            progress(params);
        } else if (handlers_.notification) {
            handlers_.notification(method->get<std::string>(), params);
        }
        return;
    }
    if (id == message.end()) return;
    // A result wins when both are present. An answer with neither is ignored, and the request
    // waits on until something else ends it.
    if (const auto result = message.find("result"); result != message.end()) {
        settle(*id, *result);
    } else if (const auto error = message.find("error"); error != message.end()) {
        settle(*id, tl::unexpected(McpError{McpErrorCode::server_error, error_detail(*error)}));
    }
}

// Used for the server's answers and for requests the channel reports as failed.
void RpcConnection::settle(const json& id, tl::expected<json, McpError> outcome) {
    const auto number = numeric_id(id);
    std::lock_guard lock(mutex_);
    const auto found = number ? pending_.find(*number) : pending_.end();
    if (found == pending_.end()) {
        log_->note("an answer to no waiting request: id " + id.dump());
        return;
    }
    // The first outcome stands; a second answer to the same id does not replace it.
    if (!found->second->outcome) found->second->outcome = std::move(outcome);
    changed_.notify_all();
}

void RpcConnection::progress(const json& params) {
    const auto token = params.find("progressToken");
    const auto number = token != params.end() ? numeric_id(*token) : std::nullopt;
    std::function<void(const Progress&)> report;
    {
        std::lock_guard lock(mutex_);
        const auto found = number ? pending_.find(*number) : pending_.end();
        if (found == pending_.end()) return;
        found->second->last_heard = Clock::now();
        // Copied under the lock and called after it is released, so the callback does not hold up
        // other requests or lock `mutex_` twice if it uses the connection.
        report = found->second->on_progress;
        changed_.notify_all();
    }
    if (!report) return;
    Progress step;
    if (const auto value = params.find("progress"); value != params.end() && value->is_number())
        step.progress = value->get<double>();
    if (const auto total = params.find("total"); total != params.end() && total->is_number())
        step.total = total->get<double>();
    step.message = text_of(params, "message");
    report(step);
}

// Quick requests are answered on the reader's thread, so an unknown method is refused at once;
// those that wait for the user get a thread each, within a bound.
void RpcConnection::answer(const json& id, const std::string& method, const json& params) {
    if (method == "ping") return reply(id, json::object());
    // Without a `waits` handler, requests other than ping count as quick.
    if (!(handlers_.waits && handlers_.waits(method))) {
        return reply(id, handlers_.quick
                             ? handlers_.quick(method, params)
                             : tl::unexpected(RpcError{kMethodNotFound, "Method not found"}));
    }
    bool open;
    {
        std::lock_guard lock(mutex_);
        // `close` sets the flag before it joins the answering threads, so once it is seen no
        // further thread is started.
        open = !closed_;
    }
    if (open && answering_.running() < kWaitingAnswersBound) {
        answering_.start(
            [this, id, method, params] { reply(id, handlers_.waiting(method, params)); });
        return;
    }
    // Reached when four answers are already waiting or the connection is closing; the server gets
    // an error and is not left without a reply.
    reply(id, tl::unexpected(RpcError{kInternalError, "Too many requests waiting"}));
}

void RpcConnection::reply(const json& id, const Handlers::Answer& answer) {
    json message{{"jsonrpc", "2.0"}, {"id", id}};
    if (answer) {
        message["result"] = *answer;
    } else {
        message["error"] = {{"code", answer.error().code}, {"message", answer.error().message}};
    }
    (void)channel_->send(message);
}

void RpcConnection::lost(McpError why) {
    {
        std::lock_guard lock(mutex_);
        // The first reason stays, so a loss reported after `close` does not overwrite "closed".
        if (!ended_) ended_ = why;
        changed_.notify_all();
    }
    if (handlers_.closed) handlers_.closed(std::move(why));
}

void RpcConnection::close() {
    {
        std::lock_guard lock(mutex_);
        // A second call, such as the destructor's after an explicit close, does nothing.
        if (closed_) return;
        closed_ = true;
        if (!ended_) ended_ = McpError{McpErrorCode::connection_lost, "closed"};
        changed_.notify_all();
    }
    // The mutex is free by now, because events still being handled on the channel's thread may
    // need it to finish.
    channel_->close();
    answering_.join_all();
}

}  // namespace tovak::mcp
