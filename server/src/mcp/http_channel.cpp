// A remote server over HTTP, through libcurl: Streamable HTTP (each request a POST whose answer
// is JSON or an event stream, the session id carried on every request, a broken stream resumed
// with Last-Event-ID after the server's retry time, a GET stream for what the server sends by
// itself where it offers one) and the older HTTP+SSE transport (one GET event stream that names
// the endpoint messages are POSTed to), used when asked for or when the first POST is refused.
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "mcp/channel.h"
#include "mcp/sse.h"
#include "mcp/thread_set.h"

namespace tovak::mcp {

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr auto kConnectTimeout = 10s;
// A broken stream is resumed this many times in a row before the request is given up.
constexpr int kResumeAttempts = 3;
// The pause before a stream is asked for again, used until the server names its own retry time in
// the stream.
constexpr long kDefaultRetryMs = 1000;
constexpr std::size_t kErrorBodyBound = 2048;

void init_curl() {
    // libcurl needs its global set-up before the first handle exists. The once_flag is shared by
    // all channels, so constructors running in parallel wait for the same single call.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string trimmed(std::string_view text) {
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' '))
        text.remove_suffix(1);
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    return std::string(text);
}

bool is_request(const json& message) {
    // Both keys are needed: a notification has a method but no id, and an answer has an id but no
    // method. Only a true request has an answer to wait for.
    return message.is_object() && message.contains("method") && message.contains("id");
}

std::string origin_of(const std::string& url) {
    const std::size_t scheme = url.find("://");
    if (scheme == std::string::npos) return url;
    const std::size_t path = url.find('/', scheme + 3);
    return path == std::string::npos ? url : url.substr(0, path);
}

// Where the older transport's endpoint event points, on the stream's own origin only.
std::optional<std::string> endpoint_url(const std::string& stream_url, const std::string& given) {
    const std::string origin = origin_of(stream_url);
    if (given.rfind("http://", 0) == 0 || given.rfind("https://", 0) == 0) {
        // Origins are compared as text. A mismatch gives nullopt, so messages and the configured
        // headers are not POSTed to another host that the event names.
        if (origin_of(given) != origin) return std::nullopt;
        return given;
    }
    if (!given.empty() && given.front() == '/') return origin + given;
    const std::string path = stream_url.substr(0, stream_url.find('?'));
    return path.substr(0, path.rfind('/') + 1) + given;
}

struct HttpReply {
    long status = 0;
    std::string content_type;
    std::string body;  // when not an event stream (bounded)
    bool event_stream = false;
};

struct Request {
    const char* method = "POST";
    std::string url;
    std::vector<std::string> headers;
    // Borrowed: the string must live until perform returns, because libcurl is given its data
    // without making a copy.
    const std::string* body = nullptr;
    std::optional<std::chrono::milliseconds> time_limit = {};  // streams have none
    // Runs inside perform, on the thread that called it, and gets bytes as they arrive, so one
    // event may be split over several calls.
    std::function<void(std::string_view)> on_stream = {};      // event-stream body bytes
    // The session id, as soon as the head brings it (before any event of the body).
    std::function<void(const std::string&)> on_session = {};
    bool while_closing = false;  // the session's farewell
};

}  // namespace

// Requests each run on their own thread in threads_, so send returns before the answer, which
// comes later through events_.message. Other messages, and everything on the older transport, are
// POSTed on the caller's thread. mutex_ guards the session id, protocol version, endpoint, legacy
// flags and active_; it is not recursive, so helpers that lock it, such as common_headers,
// http_error and legacy, must be called without it. It is not held while a transfer runs, which
// lets the transfer's callbacks take it.
class HttpChannel final : public Channel {
  public:
    HttpChannel(ServerConfig config, std::shared_ptr<RingLog> log)
        : config_(std::move(config)), log_(std::move(log)) {
        init_curl();
    }
    ~HttpChannel() override { close(); }

    tl::expected<void, McpError> open(ChannelEvents events) override {
        // Stored before a thread can start, so the channel's threads read the callbacks without a
        // lock.
        events_ = std::move(events);
        // Only the older transport connects here. With Streamable HTTP nothing is sent until the
        // first message, so an unreachable server shows up as a failed request and not as a failed
        // open.
        if (config_.transport == Transport::sse) return start_legacy();
        return {};
    }

    tl::expected<void, McpError> send(const json& message) override {
        if (closing_) return tl::unexpected(McpError{McpErrorCode::connection_lost, "closed"});
        // The replace handler swaps invalid UTF-8 for the replacement character; the default
        // handler would throw out of send.
        std::string body = message.dump(-1, ' ', false, json::error_handler_t::replace);
        if (legacy()) return post_legacy(body);
        if (!is_request(message)) return post_quietly(body);
        // Success here only means the thread was started; a later failure is told through
        // request_failed. The message and body are held by the lambda, so the references
        // post_request gets stay good for the whole run.
        threads_.start([this, message, body = std::move(body)] { post_request(message, body); });
        return {};
    }

    void agreed(const std::string& protocol_version) override {
        std::lock_guard lock(mutex_);
        protocol_version_ = protocol_version;
    }

    void initialized() override {
        // The older transport already has its one event stream, so a second GET is opened only for
        // Streamable HTTP.
        if (!legacy()) threads_.start([this] { listen(); });
    }

    void close() override {
        // The exchange lets only the first call go on, so the destructor can call close again
        // after an explicit one.
        if (closing_.exchange(true)) return;
        {
            // closing_ is already set when the lock is taken. A transfer registered before this is
            // woken here, and one registered later sees the flag before its first poll; a waiter
            // on changed_ cannot miss the notice between its check and its sleep.
            std::lock_guard lock(mutex_);
            for (CURLM* multi : active_) curl_multi_wakeup(multi);
            changed_.notify_all();
        }
        threads_.join_all();
        // Runs after the join, so no other request of the channel is using the session when it is
        // ended.
        end_session();
    }

  private:
    bool legacy() {
        std::lock_guard lock(mutex_);
        return legacy_;
    }

    std::vector<std::string> common_headers() {
        std::vector<std::string> headers;
        for (const auto& [name, value] : config_.headers) {
            // A line break in a name or value would end the header early and start another one, so
            // such an entry is left out.
            if ((name + value).find_first_of("\r\n") != std::string::npos) continue;
            headers.push_back(name + ": " + value);
        }
        std::lock_guard lock(mutex_);
        if (!session_id_.empty()) headers.push_back("Mcp-Session-Id: " + session_id_);
        if (!protocol_version_.empty())
            headers.push_back("MCP-Protocol-Version: " + protocol_version_);
        return headers;
    }

    Request post(const std::string& url, const std::string& body) {
        // Keeps only a pointer to the body, so a temporary string must not be passed in.
        Request request{.url = url, .headers = common_headers(), .body = &body};
        request.headers.push_back("Content-Type: application/json");
        request.headers.push_back("Accept: application/json, text/event-stream");
        return request;
    }

    tl::expected<HttpReply, McpError> perform(const Request& request);

    // Notifications and answers to the server's requests: accepted with 202 (or 200).
    tl::expected<void, McpError> post_quietly(const std::string& body) {
        Request request = post(config_.url, body);
        request.time_limit = config_.request_timeout;
        auto reply = perform(request);
        if (!reply) return tl::unexpected(reply.error());
        if (reply->status >= 300) return tl::unexpected(http_error(*reply));
        return {};
    }

    McpError http_error(const HttpReply& reply) {
        std::lock_guard lock(mutex_);
        // Before the server has given a session id the failure counts as a failed start,
        // afterwards as a lost connection. The text is cut to 200 characters of the body, as in
        // "HTTP 503: busy".
        return McpError{
            session_id_.empty() ? McpErrorCode::start_failed : McpErrorCode::connection_lost,
            "HTTP " + std::to_string(reply.status) +
                (reply.body.empty() ? "" : ": " + reply.body.substr(0, 200))};
    }

    void post_request(const json& message, const std::string& body);
    bool resume_stream(const json& id, SseReader& reader, bool& answered);
    void deliver(const std::string& text, const json& id, bool& answered);
    void listen();
    tl::expected<void, McpError> start_legacy();
    void legacy_stream();
    tl::expected<void, McpError> post_legacy(const std::string& body);
    void end_session();
    void session_lost(const std::string& why) {
        // lost_ makes the closed event fire once even if several requests and the listening stream
        // meet a 404 together; during close it is not sent at all.
        if (closing_ || lost_.exchange(true)) return;
        if (events_.closed) events_.closed(McpError{McpErrorCode::connection_lost, why});
    }
    bool wait_or_close(std::chrono::milliseconds pause) {
        std::unique_lock lock(mutex_);
        // Returns true when the pause ran its full length and false as soon as closing_ is set, so
        // callers go on only on true.
        return !changed_.wait_for(lock, pause, [this] { return closing_.load(); });
    }

    ServerConfig config_;
    std::shared_ptr<RingLog> log_;
    ChannelEvents events_;
    std::atomic<bool> closing_{false};
    std::atomic<bool> lost_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
    // The transfers now running, kept so that close can wake them. Each handle is taken out before
    // it is freed, so a wake-up cannot reach a dead one.
    std::set<CURLM*> active_;
    std::string session_id_;
    std::string protocol_version_;
    // Set by start_legacy and not reset, so from then on send takes the older transport's path.
    bool legacy_ = false;
    std::optional<std::string> endpoint_;  // the older transport's POST address
    // Tells start_legacy that the stream is over, so it need not wait out the whole timeout for an
    // endpoint.
    bool legacy_ended_ = false;
    ThreadSet threads_;  // last: joined before the members they use go
};

namespace {

// State of one transfer, living on perform's stack and handed to both libcurl callbacks as their
// user pointer.
struct Transfer {
    const Request* request;
    HttpReply reply = {};
    bool decided = false;
    bool too_large = false;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::string_view line(data, size * count);
    if (line.rfind("HTTP/", 0) == 0) {
        // libcurl passes on the head of interim answers too, so each status line starts afresh; a
        // 100 Continue leaves nothing behind in the final reply. In "HTTP/1.1 404 Not Found" the
        // space is at 8 and the three characters after it give 404.
        transfer.reply = HttpReply{};
        const std::size_t space = line.find(' ');
        if (space != std::string_view::npos)
            transfer.reply.status =
                std::strtol(std::string(line.substr(space + 1, 3)).c_str(), nullptr, 10);
        return size * count;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return size * count;
    const std::string name = lower(std::string(line.substr(0, colon)));
    const std::string value = trimmed(line.substr(colon + 1));
    if (name == "content-type") transfer.reply.content_type = lower(value);
    if (name == "mcp-session-id") {
        // Called while the head is still being read, hence before on_body can deliver an event
        // that makes the caller send its next request.
        if (transfer.request->on_session) transfer.request->on_session(value);
    }
    return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::string_view bytes(data, size * count);
    // The first body bytes come after the whole head, so status and content type are final by then
    // and the choice holds for the rest of the body. An error status is never treated as a stream,
    // which keeps its text for http_error.
    if (!transfer.decided) {
        transfer.decided = true;
        transfer.reply.event_stream =
            transfer.reply.status < 300 &&
            transfer.reply.content_type.rfind("text/event-stream", 0) == 0;
    }
    if (transfer.reply.event_stream && transfer.request->on_stream) {
        transfer.request->on_stream(bytes);
        return bytes.size();
    }
    // Checked before appending, so the stored body stays within the bound. This applies to plain
    // bodies only; stream bytes have already gone to the reader, which was given its own bound.
    const std::size_t bound = transfer.reply.status < 300 ? kMessageBound : kErrorBodyBound;
    if (transfer.reply.body.size() + bytes.size() > bound) {
        transfer.too_large = transfer.reply.status < 300;
        // Taking fewer bytes than offered makes libcurl abort the transfer; too_large lets perform
        // name the reason. An error body's excess is dropped instead with the transfer going on,
        // so the caller still learns the status.
        if (transfer.too_large) return 0;
        return bytes.size();
    }
    transfer.reply.body.append(bytes);
    return bytes.size();
}

// Frees the list when perform returns on any path, which is after the easy handle that points to
// it has been cleaned up.
struct CurlSlist {
    curl_slist* list = nullptr;
    ~CurlSlist() { curl_slist_free_all(list); }
};

}  // namespace

// One request; the loop can be woken by `close`, so no stream keeps the channel open.
tl::expected<HttpReply, McpError> HttpChannel::perform(const Request& request) {
    CURL* easy = curl_easy_init();
    CURLM* multi = curl_multi_init();
    Transfer transfer{.request = &request};
    CurlSlist headers;
    for (const auto& header : request.headers)
        headers.list = curl_slist_append(headers.list, header.c_str());
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.list);
    // Changes only the method word. Whether a body is sent is decided by the options below, so
    // DELETE goes out without one.
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method);
    if (request.body) {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body->data());
        // The size is given explicitly so that libcurl does not measure the body as a C string.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body->size()));
    } else if (std::string_view(request.method) == "GET") {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    }
    // Transfers run on several threads, where libcurl must not use signals for its timeouts.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // A redirect comes back as its 3xx status, which callers treat as a failure, so the session id
    // and configured headers are not carried to another address.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::chrono::milliseconds(kConnectTimeout).count()));
    if (request.time_limit)
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request.time_limit->count()));
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
    curl_multi_add_handle(multi, easy);
    {
        std::lock_guard lock(mutex_);
        // Must come before the first look at closing_ in the loop; otherwise close could pass by
        // without waking this transfer.
        active_.insert(multi);
    }
    int running = 1;
    const auto stopped = [&] { return closing_ && !request.while_closing; };
    while (running && !stopped()) {
        if (curl_multi_perform(multi, &running) != CURLM_OK) break;
        // Sleeps until there is socket activity, a wake-up from close or one second has gone. A
        // wake-up sent just before the call is kept by libcurl and ends the poll at once.
        if (running) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    // Stands when the loop ended before the transfer did, since no completion message then
    // replaces it.
    CURLcode result = CURLE_ABORTED_BY_CALLBACK;
    int left = 0;
    while (CURLMsg* done = curl_multi_info_read(multi, &left)) {
        if (done->msg == CURLMSG_DONE) result = done->data.result;
    }
    {
        std::lock_guard lock(mutex_);
        active_.erase(multi);
    }
    curl_multi_remove_handle(multi, easy);
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
    // Tested first, so a channel being closed reports "closed" whatever the transfer's own result
    // was. Next comes the size bound, which would otherwise appear as a plain write error.
    if (stopped()) return tl::unexpected(McpError{McpErrorCode::connection_lost, "closed"});
    if (transfer.too_large)
        return tl::unexpected(McpError{McpErrorCode::bad_answer, "answer over the size bound"});
    if (result != CURLE_OK) {
        std::lock_guard lock(mutex_);
        // With neither a session id nor a legacy endpoint nothing had been set up yet, so the
        // failure belongs to the start.
        return tl::unexpected(McpError{session_id_.empty() && !endpoint_
                                           ? McpErrorCode::start_failed
                                           : McpErrorCode::connection_lost,
                                       curl_easy_strerror(result)});
    }
    return std::move(transfer.reply);
}

void HttpChannel::deliver(const std::string& text, const json& id, bool& answered) {
    // Parsing without exceptions yields a discarded value for bad text, which is logged and
    // skipped so that one bad event does not end the stream.
    json message = json::parse(text, nullptr, false);
    if (message.is_discarded()) {
        log_->note("not a message: " + text.substr(0, 200));
        return;
    }
    const auto answers = [&](const json& one) {
        // The method test matters because a server's own request may use the same id as ours. For
        // id 7, {"id":7,"result":{}} is the answer, while {"id":7,"method":"ping"} is not.
        return one.is_object() && !one.contains("method") && one.value("id", json()) == id;
    };
    if (answers(message)) answered = true;
    // A batch counts when any of its entries is the answer. The flag is only ever raised, so later
    // messages cannot undo it, and it is set before the message is moved away.
    if (message.is_array() && std::any_of(message.begin(), message.end(), answers)) answered = true;
    if (events_.message) events_.message(std::move(message));
}

// Carries one request to its end: the answer goes out through deliver, and otherwise the id is
// reported as failed, the session as lost, or the channel is closing. No time limit is set,
// because the answer may come in a long stream.
void HttpChannel::post_request(const json& message, const std::string& body) {
    const json id = message["id"];
    SseReader reader(kMessageBound);
    bool answered = false;
    Request request = post(config_.url, body);
    request.on_stream = [&](std::string_view bytes) {
        reader.feed(bytes, [&](const SseEvent& event) { deliver(event.data, id, answered); });
    };
    // An answer in an event stream reaches the caller before the request ends, and the
    // caller's next request must carry the session id already.
    request.on_session = [this](const std::string& session) {
        std::lock_guard lock(mutex_);
        // The first id is kept; requests running side by side cannot replace it.
        if (session_id_.empty()) session_id_ = session;
    };
    auto reply = perform(request);
    // Without an event id there is no point to resume from, so that case falls through to the
    // plain failure below. The reader is handed on because it holds the id and retry time.
    if (!reply && !reader.last_event_id().empty() && !closing_) {
        // The stream broke after events with ids: the rest can still be asked for.
        if (resume_stream(id, reader, answered) && !answered && !closing_ && events_.request_failed)
            events_.request_failed(id, reply.error());
        return;
    }
    if (!reply) {
        if (events_.request_failed) events_.request_failed(id, reply.error());
        return;
    }
    const bool first = message.value("method", "") == "initialize";
    // Only a refused initialize leads to the older transport, and this test has to precede the 404
    // one: a 404 to initialize may mean an older server, while a 404 to a later request means the
    // session is gone.
    if (reply->status >= 400 && reply->status < 500 && first && !closing_) {
        // A server of the older transport refuses the POST: try its event stream instead.
        log_->note("POST refused with HTTP " + std::to_string(reply->status) +
                   ", trying the HTTP+SSE transport");
        auto started = start_legacy();
        // The same initialize message is sent again to the named endpoint; its answer then arrives
        // on the event stream thread and not here.
        if (started) started = post_legacy(body);
        if (!started && events_.request_failed) events_.request_failed(id, started.error());
        return;
    }
    if (reply->status == 404 && !first) {
        // No request_failed for this id: the closed event covers every request still waiting.
        session_lost("session ended by the server (HTTP 404)");
        return;
    }
    if (reply->status >= 300) {
        if (events_.request_failed) events_.request_failed(id, http_error(*reply));
        return;
    }
    if (!reply->event_stream) {
        deliver(reply->body, id, answered);
    } else if (!answered && !resume_stream(id, reader, answered)) {
        return;
    }
    if (!answered && !closing_ && events_.request_failed) {
        events_.request_failed(id, McpError{McpErrorCode::bad_answer, "no answer in the reply"});
    }
}

// A stream that broke before the answer: resumed through GET with the last event id.
bool HttpChannel::resume_stream(const json& id, SseReader& reader, bool& answered) {
    for (int attempt = 0; attempt < kResumeAttempts && !answered; ++attempt) {
        if (reader.last_event_id().empty()) return true;
        // Honours the server's retry time before each GET. With the default, three streams that
        // end without an answer cost three pauses of 1000 ms.
        if (!wait_or_close(std::chrono::milliseconds(reader.retry_ms().value_or(kDefaultRetryMs))))
            return false;
        Request resume{.method = "GET", .url = config_.url, .headers = common_headers()};
        resume.headers.push_back("Accept: text/event-stream");
        // Read again in each round, so events seen during one attempt move the starting point of
        // the next.
        resume.headers.push_back("Last-Event-ID: " + reader.last_event_id());
        resume.on_stream = [&](std::string_view bytes) {
            reader.feed(bytes, [&](const SseEvent& event) { deliver(event.data, id, answered); });
        };
        log_->note("resuming an event stream after event " + reader.last_event_id());
        auto resumed = perform(resume);
        if (!resumed) return !closing_;
        // A refusal ends the attempts at once, leaving answered as it is for the caller to judge.
        if (resumed->status >= 300) return true;
    }
    return true;
}

// The stream of what the server sends by itself; a server without one answers 405.
void HttpChannel::listen() {
    // Outlives the single connections, so each reconnect continues after the last event seen and
    // keeps the server's retry time.
    SseReader reader(kMessageBound);
    int quiet_failures = 0;
    // This stream belongs to no request, so deliver gets a null id and its flag is ignored.
    const json no_id;
    while (!closing_ && quiet_failures < kResumeAttempts) {
        Request request{.method = "GET", .url = config_.url, .headers = common_headers()};
        request.headers.push_back("Accept: text/event-stream");
        if (!reader.last_event_id().empty())
            request.headers.push_back("Last-Event-ID: " + reader.last_event_id());
        bool heard = false;
        request.on_stream = [&](std::string_view bytes) {
            reader.feed(bytes, [&](const SseEvent& event) {
                heard = true;
                bool unused = false;
                deliver(event.data, no_id, unused);
            });
        };
        auto reply = perform(request);
        if (closing_) return;
        if (reply && reply->status == 405) return;
        if (reply && reply->status == 404)
            return session_lost("session ended by the server (HTTP 404)");
        if (reply && reply->status >= 300) {
            log_->note("event stream refused: HTTP " + std::to_string(reply->status));
            return;
        }
        // Counts connections in a row that brought no event. Three such rounds end the listening,
        // but after two silent rounds and one with an event the count is back at 0, so a server
        // that closes its stream regularly is still followed.
        quiet_failures = heard ? 0 : quiet_failures + 1;
        if (!wait_or_close(std::chrono::milliseconds(reader.retry_ms().value_or(kDefaultRetryMs))))
            return;
    }
}

// Starts the stream thread and blocks until an endpoint is known, the stream ends, the channel
// closes or request_timeout passes. Called from open, or from post_request after a refused
// initialize.
tl::expected<void, McpError> HttpChannel::start_legacy() {
    std::unique_lock lock(mutex_);
    if (closing_) return tl::unexpected(McpError{McpErrorCode::connection_lost, "closed"});
    if (!legacy_) {
        legacy_ = true;
        // Started with the mutex held; the new thread needs it for common_headers and gets it once
        // the wait below releases it.
        threads_.start([this] { legacy_stream(); });
    }
    const bool ready = changed_.wait_for(lock, config_.request_timeout, [this] {
        return endpoint_.has_value() || legacy_ended_ || closing_;
    });
    // The endpoint decides the result, since the wait also ends with ready true when the stream is
    // over or the channel closes.
    if (endpoint_) return {};
    return tl::unexpected(
        McpError{McpErrorCode::start_failed,
                 ready ? "the event stream named no endpoint" : "no endpoint event in time"});
}

void HttpChannel::legacy_stream() {
    SseReader reader(kMessageBound);
    Request request{.method = "GET", .url = config_.url, .headers = common_headers()};
    request.headers.push_back("Accept: text/event-stream");
    const json no_id;
    request.on_stream = [&](std::string_view bytes) {
        reader.feed(bytes, [&](const SseEvent& event) {
            if (event.name == "endpoint") {
                const auto url = endpoint_url(config_.url, trimmed(event.data));
                if (!url) log_->note("endpoint on another origin refused: " + event.data);
                std::lock_guard lock(mutex_);
                // The first accepted endpoint stays, so a later event cannot redirect the
                // messages.
                if (url && !endpoint_) endpoint_ = *url;
                changed_.notify_all();
            } else if (event.name == "message") {
                bool unused = false;
                deliver(event.data, no_id, unused);
            }
        });
    };
    auto reply = perform(request);
    bool had_endpoint;
    {
        std::lock_guard lock(mutex_);
        legacy_ended_ = true;
        had_endpoint = endpoint_.has_value();
        changed_.notify_all();
    }
    if (reply && reply->status >= 300)
        log_->note("event stream refused: HTTP " + std::to_string(reply->status));
    // Without an endpoint start_legacy is still waiting and reports the failure itself; closed is
    // only for a session that had begun.
    if (had_endpoint) session_lost("the event stream ended");
}

tl::expected<void, McpError> HttpChannel::post_legacy(const std::string& body) {
    std::string url;
    {
        std::lock_guard lock(mutex_);
        if (!endpoint_)
            return tl::unexpected(McpError{McpErrorCode::connection_lost, "no endpoint"});
        // Copied so that the lock is gone before post and perform take it themselves.
        url = *endpoint_;
    }
    Request request = post(url, body);
    request.time_limit = config_.request_timeout;
    auto reply = perform(request);
    // Only the POST's acceptance is judged here; the answer to the message comes over the event
    // stream, so the reply's body is not delivered.
    if (!reply) return tl::unexpected(reply.error());
    if (reply->status >= 300) return tl::unexpected(http_error(*reply));
    return {};
}

// Tells the server the session is over; a server that does not allow it answers 405.
void HttpChannel::end_session() {
    std::string session;
    {
        std::lock_guard lock(mutex_);
        session = session_id_;
    }
    // Without an id there is no session to end, and the older transport ends with its stream.
    if (session.empty() || legacy()) return;
    Request request{.method = "DELETE", .url = config_.url, .headers = common_headers()};
    // Keeps an unresponsive server from holding up close, and with it the destructor, for longer
    // than two seconds.
    request.time_limit = 2s;
    // closing_ is already set here, so without this flag perform would stop before sending
    // anything.
    request.while_closing = true;
    (void)perform(request);
}

std::unique_ptr<Channel> make_http_channel(const ServerConfig& config,
                                           std::shared_ptr<RingLog> log) {
    return std::make_unique<HttpChannel>(config, std::move(log));
}

}  // namespace tovak::mcp
