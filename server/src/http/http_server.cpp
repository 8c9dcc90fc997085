#include "http/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "http/peer_owner.h"
#include "http/request_head.h"
#include "util/log.h"

namespace tovak::http {
namespace {

using Clock = std::chrono::steady_clock;

// How long a client may take: to send a whole request head, to start its next request on a
// kept-alive connection, and to send a body (a base allowance plus a slow but honest rate).
constexpr auto kHeadTime = std::chrono::seconds(5);
constexpr auto kKeepAliveIdleTime = std::chrono::seconds(5);
constexpr auto kBodyBaseTime = std::chrono::seconds(10);
constexpr std::size_t kBodyBytesPerSecond = 1024 * 1024;
constexpr auto kWriteTime = std::chrono::seconds(30);
// After a refusal the rest of the body is read and dropped for a moment, so that closing does
// not reset the connection before the client has read the refusal.
constexpr auto kDrainTime = std::chrono::seconds(2);
// Connections per local user (or per address when the user cannot be told), and in all: an
// idle connection costs only memory here, so the caps bound that, well above what a page (six
// per server in a browser) or a load test uses. The per-user cap counts the connections that
// wait for their client (to ask, or to finish sending): a request being answered, a held poll
// above all, is the user's own work and is never cut. At a cap the connection idle longest
// makes room; with none idle the new connection is refused.
constexpr std::size_t kMaxConnectionsPerClient = 128;
constexpr std::size_t kMaxConnections = 512;
constexpr std::size_t kReadChunk = 64 * 1024;
// A body kept on disk is written out in pieces of about this size.
constexpr std::size_t kSpoolPiece = 1024 * 1024;

// A fixed set of threads running queued tasks in order.
class TaskPool {
  public:
    explicit TaskPool(std::size_t threads) {
        for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
    }
    // Tasks already queued are still run: a worker leaves only when the queue is empty. closing_
    // is set under the mutex so that a worker between testing the condition and going to sleep
    // cannot miss the wake-up.
    ~TaskPool() {
        {
            std::lock_guard lock(mutex_);
            closing_ = true;
        }
        wake_.notify_all();
        for (auto& thread : threads_) thread.join();
    }
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    // The task runs on a pool thread with no lock of the pool held. It must not let an exception
    // out, since one that leaves a thread's function ends the process.
    void submit(std::function<void()> task) {
        {
            std::lock_guard lock(mutex_);
            tasks_.push_back(std::move(task));
        }
        wake_.notify_one();
    }

  private:
    void run() {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [this] { return closing_ || !tasks_.empty(); });
                // Being awake with an empty queue means closing_ is set, because the wait above
                // returns for no other reason.
                if (tasks_.empty()) return;
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
            task();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    bool closing_ = false;
    std::vector<std::thread> threads_;
};

// A status without a case here goes out as "Unknown", so a new status needs its own line.
const char* reason_phrase(int status) {
    switch (status) {
        case 100:
            return "Continue";
        case 200:
            return "OK";
        case 204:
            return "No Content";
        case 206:
            return "Partial Content";
        case 400:
            return "Bad Request";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 408:
            return "Request Timeout";
        case 413:
            return "Content Too Large";
        case 416:
            return "Range Not Satisfiable";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 503:
            return "Service Unavailable";
        default:
            return "Unknown";
    }
}

std::string serialize(const Response& response, bool keep_alive, std::size_t file_bytes = 0) {
    std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " +
                      reason_phrase(response.status) + "\r\n";
    out += "Content-Type: " + response.content_type + "\r\n";
    out += "Content-Length: " + std::to_string(response.body.size() + file_bytes) + "\r\n";
    out += keep_alive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
    for (const auto& [name, value] : response.headers) out += name + ": " + value + "\r\n";
    out += "\r\n";
    out += response.body;
    return out;
}

Response plain_status(int status, std::string text) {
    Response r = Response::text(std::move(text));
    r.status = status;
    return r;
}

enum class PortHolder { Nobody, OurServer, OurServerStopping, Other };

// Asks for "/" and judges by the Server header and the status. No reply counts as Nobody, and our
// header with 503 means a server that is shutting down. The time limits let one question take
// seconds, which bind has to allow for.
PortHolder who_holds(int port) {
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(1, 0);
    client.set_read_timeout(2, 0);
    auto res = client.Get("/");
    if (!res) return PortHolder::Nobody;
    if (res->get_header_value("Server") != kServerHeaderValue) return PortHolder::Other;
    return res->status == 503 ? PortHolder::OurServerStopping : PortHolder::OurServer;
}

// The usual round is ReadingHead, ReadingBody, Answering, Writing and back to ReadingHead. A
// refusal goes straight to Writing, and a connection that is to be closed passes through Draining.
enum class Phase {
    ReadingHead,  // also idle between requests when nothing has arrived
    ReadingBody,
    Answering,  // a worker has the request
    Writing,
    Draining,  // refusal written; dropping the rest of the body before closing
};

// A reply's part that is sent from a file after its bytes in memory.
struct FileTail {
    std::shared_ptr<SpooledFile> file;
    int fd = -1;
    off_t offset = 0;
    std::size_t left = 0;

    FileTail() = default;
    FileTail(FileTail&& other) noexcept { *this = std::move(other); }
    FileTail& operator=(FileTail&& other) noexcept {
        if (this == &other) return *this;
        reset();
        file = std::move(other.file);
        fd = std::exchange(other.fd, -1);
        offset = other.offset;
        left = std::exchange(other.left, 0);
        return *this;
    }
    ~FileTail() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
        left = 0;
        file.reset();
    }
};

struct Connection {
    int fd = -1;
    std::uint64_t id = 0;
    std::string client;
    Phase phase = Phase::ReadingHead;
    std::string in;
    std::string out;
    std::size_t written = 0;
    FileTail tail;
    bool close_after_write = false;
    Request request;
    std::size_t body_length = 0;
    std::shared_ptr<SpooledFile> spool;  // the body goes here as it arrives
    std::size_t spooled = 0;
    Pool pool = Pool::Quick;
    bool keep_alive = true;
    bool peer_finished = false;  // the peer has closed its sending side
    Clock::time_point deadline;
    Clock::time_point idle_since;  // when it last finished an exchange, or opened
};

struct Completion {
    std::uint64_t connection;
    std::string bytes;
    bool close;
    FileTail tail;
};

}  // namespace

struct HttpServer::Impl {
    RouteTable& routes;
    SecurityPolicy policy;
    WorkerCounts worker_counts;
    // Guards both policy and key_refresher, which the serving thread and the workers use at the
    // same time.
    mutable std::mutex policy_mutex;
    std::function<std::optional<std::string>()> key_refresher;
    int listen_fd = -1;
    int wake_fd = -1;
    int bound_port = 0;
    std::atomic<bool> stopping{false};

    std::mutex completions_mutex;
    std::deque<Completion> completions;

    Impl(RouteTable& r, SecurityPolicy p, WorkerCounts w)
        : routes(r), policy(std::move(p)), worker_counts(w) {}
    ~Impl() {
        // The loop closes this socket itself when stopping begins and sets it to -1, so it is
        // closed here only if that did not happen.
        if (listen_fd >= 0) ::close(listen_fd);
        if (wake_fd >= 0) ::close(wake_fd);
    }

    void wake() const {
        const std::uint64_t one = 1;
        // Several wakes add up in the eventfd's counter, and one read clears them. The result can
        // be ignored: a nonblocking write that fails because the counter is full leaves the fd
        // readable, so the loop wakes anyway.
        [[maybe_unused]] const auto n = ::write(wake_fd, &one, sizeof one);
    }
};

namespace {

// Everything the serving thread owns.
class Loop {
  public:
    Loop(HttpServer& server, HttpServer::Impl& impl, int epoll_fd)
        : server_(server),
          impl_(impl),
          epoll_(epoll_fd),
          held_(impl.worker_counts.held),
          quick_(impl.worker_counts.quick) {}

    void run();

  private:
    // Tags 0 and 1 mark the two fds that are not connections, which is why next_id_ starts at 2.
    static constexpr std::uint64_t kListenTag = 0;
    static constexpr std::uint64_t kWakeTag = 1;

    void accept_all();
    void admit(int fd, const sockaddr_in& peer);
    bool make_room(const std::string& client);
    void on_event(Connection& c, std::uint32_t events);
    // False once the peer has sent all it will send (or the connection failed).
    bool read_from(Connection& c);
    void process_input(Connection& c);
    void start_answer(Connection& c);
    void queue_write(Connection& c, std::string bytes, bool close_after, FileTail tail = {});
    void refuse(Connection& c, const Response& response);
    void flush(Connection& c);
    void after_written(Connection& c);
    void take_completions();
    void sweep(Clock::time_point now);
    void begin_stopping();
    void watch(Connection& c, std::uint32_t events);
    void close_connection(std::uint64_t id);
    bool busy(const Connection& c) const {
        return c.phase == Phase::Answering || c.phase == Phase::Writing;
    }
    // Nothing of a request has arrived, or only the refusal's aftermath is left.
    static bool idle(const Connection& c) {
        return (c.phase == Phase::ReadingHead && c.in.empty()) || c.phase == Phase::Draining;
    }
    // True when the client's connections that wait for it fill its cap.
    bool client_at_cap(const std::string& client) const;
    Response options_reply(const Request& request) const;

    HttpServer& server_;
    HttpServer::Impl& impl_;
    int epoll_;
    std::uint64_t next_id_ = 2;
    // References to elements stay valid when other connections are added or removed, but not when
    // the element itself is erased by close_connection.
    std::unordered_map<std::uint64_t, Connection> connections_;
    std::unordered_map<std::string, std::size_t> per_client_;
    bool stop_begun_ = false;
    // Quick tasks may hand a request to the held pool, so the quick pool is joined first.
    TaskPool held_;
    TaskPool quick_;
};

// Replaces the whole set of awaited events. Errors and hang-ups are reported even with an empty
// set. The events are level-triggered, so data that arrived in between is reported once reading is
// switched on again.
void Loop::watch(Connection& c, std::uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = c.id;
    ::epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &ev);
}

// The id is taken by value because callers pass c.id and the erase destroys c. After this call a
// reference to that connection must not be used. An id that is already gone is ignored.
void Loop::close_connection(std::uint64_t id) {
    auto it = connections_.find(id);
    if (it == connections_.end()) return;
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, it->second.fd, nullptr);
    ::close(it->second.fd);
    if (auto count = per_client_.find(it->second.client); count != per_client_.end()) {
        // An entry goes away with its client's last connection, so the map does not grow with
        // clients that have left.
        if (--count->second == 0) per_client_.erase(count);
    }
    connections_.erase(it);
}

// Closes the client's (or, with an empty name, anyone's) connection that has been idle the
// longest: the one a client is least likely to be reusing. A connection accepted in the same
// burst may hold a request that is not read yet: the kernel is asked. False when none is idle.
bool Loop::make_room(const std::string& client) {
    const Connection* longest = nullptr;
    for (const auto& [id, c] : connections_) {
        if (!idle(c) || (!client.empty() && c.client != client)) continue;
        char byte = 0;
        if (c.phase == Phase::ReadingHead && ::recv(c.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0)
            continue;
        if (longest == nullptr || c.idle_since < longest->idle_since) longest = &c;
    }
    if (longest == nullptr) return false;
    close_connection(longest->id);
    return true;
}

bool Loop::client_at_cap(const std::string& client) const {
    const auto total = per_client_.find(client);
    if (total == per_client_.end() || total->second < kMaxConnectionsPerClient) return false;
    const auto waiting = std::count_if(
        connections_.begin(), connections_.end(),
        [&](const auto& entry) { return entry.second.client == client && !busy(entry.second); });
    return static_cast<std::size_t>(waiting) >= kMaxConnectionsPerClient;
}

void Loop::admit(int fd, const sockaddr_in& peer) {
    sockaddr_in local{};
    socklen_t size = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0) {
        ::close(fd);
        return;
    }
    std::string client = connection_owner(peer, local);
    const bool room = (!client_at_cap(client) || make_room(client)) &&
                      (connections_.size() < kMaxConnections || make_room({}));
    if (!room) {
        ::close(fd);
        return;
    }
    int yes = 1;
    // Replies go out in one write, but without this the next poll on the connection would
    // wait for the peer's delayed acknowledgement (~40 ms).
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    Connection c;
    c.fd = fd;
    c.id = next_id_++;
    c.client = client;
    c.idle_since = Clock::now();
    c.deadline = c.idle_since + kHeadTime;
    ++per_client_[client];
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.u64 = c.id;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
    Connection& added = connections_.emplace(c.id, std::move(c)).first->second;
    // A request sent with the connection is taken at once: it then counts as being answered,
    // not as waiting, when the next connection of the same burst is admitted.
    on_event(added, EPOLLIN);
}

void Loop::accept_all() {
    for (;;) {
        sockaddr_in peer{};
        socklen_t size = sizeof peer;
        // The new socket has to be nonblocking, because read_from and flush both loop until the
        // kernel reports EAGAIN. The listening socket is nonblocking too, which ends this loop
        // when no one is waiting.
        const int fd = ::accept4(impl_.listen_fd, reinterpret_cast<sockaddr*>(&peer), &size,
                                 SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        admit(fd, peer);
    }
}

bool Loop::read_from(Connection& c) {
    char buffer[kReadChunk];
    for (;;) {
        // A head never needs more than its limit; a body never more than its length (plus a
        // pipelined head after it).
        std::size_t wanted = kMaxHeadBytes + 1;
        if (c.phase == Phase::ReadingBody) wanted += c.spool ? kSpoolPiece : c.body_length;
        if (c.phase != Phase::Draining && c.in.size() >= wanted) return true;
        const ssize_t n = ::recv(c.fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            if (c.phase != Phase::Draining) c.in.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        if (n < 0 && errno == EINTR) continue;
        return false;
    }
}

void Loop::refuse(Connection& c, const Response& response) {
    // Whatever of the body is still on its way is not read: the refusal goes out and the
    // connection is closed after it.
    c.in.clear();
    // The connection cannot be kept: body bytes that are still arriving would be read as the head
    // of the next request.
    queue_write(c, serialize(response, false), true);
}

Response Loop::options_reply(const Request& request) const {
    Response r;
    r.status = 204;
    r.content_type = "text/plain";
    const auto origin = request.header("origin");
    std::lock_guard lock(impl_.policy_mutex);
    // An origin that is not allowed still gets the 204, but without the Allow headers, and a
    // browser then does not send the real request.
    if (origin && origin_allowed(*origin, impl_.policy)) {
        r.headers.emplace_back("Access-Control-Allow-Origin", *origin);
        r.headers.emplace_back("Access-Control-Allow-Methods", "GET, POST");
        r.headers.emplace_back("Access-Control-Allow-Headers", "Content-Type, Range");
        r.headers.emplace_back("Vary", "Origin");
    }
    r.headers.emplace_back("Server", kServerHeaderValue);
    return r;
}

void Loop::process_input(Connection& c) {
    if (c.phase == Phase::ReadingHead) {
        if (c.in.empty()) return;
        HeadParse parsed = parse_request_head(c.in);
        switch (parsed.status) {
            case HeadStatus::Incomplete:
                return;
            case HeadStatus::Malformed:
                return refuse(c, plain_status(400, "请求格式错误"));
            case HeadStatus::TooLarge:
                return refuse(c, plain_status(431, "请求头过长"));
            case HeadStatus::Unsupported:
                return refuse(c, plain_status(501, "不支持的请求格式"));
            case HeadStatus::Complete:
                break;
        }
        c.in.erase(0, parsed.head_size);
        RequestHead& head = parsed.head;
        c.request = Request{};
        c.request.method = std::move(head.method);
        c.request.path = std::move(head.path);
        c.request.headers = std::move(head.headers);
        parse_query(head.target, c.request.query);
        c.keep_alive = head.keep_alive;
        c.body_length = head.content_length;
        if (impl_.stopping.load()) {
            Response r = plain_status(503, "服务正在停止");
            r.headers.emplace_back("Server", kServerHeaderValue);
            return refuse(c, r);
        }
        if (c.request.method == "OPTIONS") {
            if (auto refusal = server_.check_head(c.request, c.body_length);
                refusal && refusal->status != 403)
                return refuse(c, *refusal);
            c.in.erase(0, std::min(c.in.size(), c.body_length));
            return queue_write(c, serialize(options_reply(c.request), c.keep_alive), !c.keep_alive);
        }
        if (auto refusal = server_.check_head(c.request, c.body_length)) return refuse(c, *refusal);
        const Route* route = impl_.routes.find(c.request.method, c.request.path);
        c.pool = route ? route->pool : Pool::Quick;
        c.spool.reset();
        c.spooled = 0;
        if (route && !route->body_folder.empty() && c.body_length > 0) {
            c.spool = std::make_shared<SpooledFile>(route->body_folder);
            if (!c.spool->ok()) return refuse(c, plain_status(500, "无法保存上传的内容"));
        }
        c.phase = Phase::ReadingBody;
        c.deadline = Clock::now() + kBodyBaseTime +
                     std::chrono::seconds(c.body_length / kBodyBytesPerSecond);
        if (head.expects_continue && c.body_length > c.in.size()) {
            const std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
            [[maybe_unused]] const auto n = ::send(c.fd, go_on.data(), go_on.size(), MSG_NOSIGNAL);
        }
    }
    if (c.phase == Phase::ReadingBody && c.spool) {
        const std::size_t take = std::min(c.in.size(), c.body_length - c.spooled);
        if (!c.spool->append(std::string_view(c.in).substr(0, take)))
            return refuse(c, plain_status(500, "无法保存上传的内容"));
        c.in.erase(0, take);
        c.spooled += take;
        if (c.spooled < c.body_length) return;
        c.spool->finish();
        c.request.body_file = std::move(c.spool);
        return start_answer(c);
    }
    if (c.phase == Phase::ReadingBody) {
        if (c.in.size() < c.body_length) return;
        c.request.body = c.in.substr(0, c.body_length);
        c.in.erase(0, c.body_length);
        start_answer(c);
    }
}

void Loop::start_answer(Connection& c) {
    c.phase = Phase::Answering;
    watch(c, 0);  // no reading while answering; the next request waits in the kernel
    auto finish = [&impl = impl_, id = c.id, keep_alive = c.keep_alive && !c.peer_finished](
                      const Request& request, Response response) {
        response.headers.emplace_back("Server", kServerHeaderValue);
        response.headers.emplace_back("Cache-Control", "no-store");
        if (auto origin = request.header("origin")) {
            std::lock_guard lock(impl.policy_mutex);
            if (origin_allowed(*origin, impl.policy)) {
                response.headers.emplace_back("Access-Control-Allow-Origin", *origin);
                response.headers.emplace_back("Vary", "Origin");
            }
        }
        bool close = !keep_alive || impl.stopping.load();
        FileTail tail;
        if (response.body_file) {
            tail.fd = ::open(response.body_file->path().c_str(), O_RDONLY | O_CLOEXEC);
            struct stat st {};
            if (tail.fd >= 0 && ::fstat(tail.fd, &st) == 0) {
                tail.file = response.body_file;
                tail.left = static_cast<std::size_t>(st.st_size);
            } else {
                log::error("reply file " + response.body_file->path().string() + " is unreadable");
                response = plain_status(500, "服务内部错误");
                close = true;
            }
        }
        std::string bytes = serialize(response, !close, tail.left);
        {
            std::lock_guard lock(impl.completions_mutex);
            impl.completions.push_back({id, std::move(bytes), close, std::move(tail)});
        }
        impl.wake();
    };
    auto request = std::make_shared<Request>(std::move(c.request));
    c.request = Request{};
    auto answer = [&server = server_, finish, request] {
        finish(*request, server.handle(*request));
    };
    if (c.pool == Pool::Quick) return quick_.submit(std::move(answer));
    // A held request is tried at once on the quick pool; only one that has to wait takes a
    // thread of the held pool.
    quick_.submit([&server = server_, &held = held_, finish, request, answer] {
        if (auto at_once = server.handle_at_once(*request)) return finish(*request, *at_once);
        held.submit(answer);
    });
}

void Loop::queue_write(Connection& c, std::string bytes, bool close_after, FileTail tail) {
    c.out = std::move(bytes);
    c.written = 0;
    c.tail = std::move(tail);
    c.close_after_write = close_after;
    c.phase = Phase::Writing;
    c.deadline = Clock::now() + kWriteTime;
    flush(c);
}

void Loop::flush(Connection& c) {
    while (c.written < c.out.size()) {
        const ssize_t n =
            ::send(c.fd, c.out.data() + c.written, c.out.size() - c.written, MSG_NOSIGNAL);
        if (n > 0) {
            c.written += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            watch(c, EPOLLOUT);
            return;
        }
        if (n < 0 && errno == EINTR) continue;
        close_connection(c.id);
        return;
    }
    while (c.tail.left > 0) {
        const ssize_t n = ::sendfile(c.fd, c.tail.fd, &c.tail.offset,
                                     std::min<std::size_t>(c.tail.left, kSpoolPiece));
        if (n > 0) {
            c.tail.left -= static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            watch(c, EPOLLOUT);
            return;
        }
        if (n < 0 && errno == EINTR) continue;
        close_connection(c.id);
        return;
    }
    after_written(c);
}

void Loop::after_written(Connection& c) {
    c.out.clear();
    c.written = 0;
    c.tail = {};
    c.idle_since = Clock::now();
    if (c.close_after_write) {
        ::shutdown(c.fd, SHUT_WR);
        c.phase = Phase::Draining;
        c.deadline = Clock::now() + kDrainTime;
        watch(c, EPOLLIN | EPOLLRDHUP);
        return;
    }
    c.phase = Phase::ReadingHead;
    c.deadline = Clock::now() + (c.in.empty() ? kKeepAliveIdleTime : kHeadTime);
    watch(c, EPOLLIN | EPOLLRDHUP);
    process_input(c);
}

void Loop::on_event(Connection& c, std::uint32_t events) {
    // Copied first because c may be destroyed by the calls below.
    const std::uint64_t id = c.id;
    // These are reported even while nothing is watched, so a client that disappears during
    // Answering is noticed. The worker runs on, and take_completions then drops its reply.
    if ((events & EPOLLERR) || ((events & EPOLLHUP) && c.phase == Phase::Answering))
        return close_connection(id);
    if (c.phase == Phase::Writing && (events & EPOLLOUT)) return flush(c);
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP)) {
        const bool was_idle = c.phase == Phase::ReadingHead && c.in.empty();
        const bool open = read_from(c);
        if (c.phase == Phase::Draining) {
            if (!open) close_connection(id);
            return;
        }
        // The first byte of a new request starts the clock for its head.
        if (was_idle && !c.in.empty()) c.deadline = Clock::now() + kHeadTime;
        // A client may send its request and then close its sending side: it is still answered.
        if (!open) c.peer_finished = true;
        process_input(c);
        // Looked up again because process_input may have closed the connection. If the peer is
        // done sending and the request is still incomplete, it can never be completed, so the
        // connection goes. In the other phases it stays until its reply is out.
        auto it = connections_.find(id);
        if (!open && it != connections_.end() &&
            (it->second.phase == Phase::ReadingHead || it->second.phase == Phase::ReadingBody))
            close_connection(id);
    }
}

void Loop::take_completions() {
    std::uint64_t count = 0;
    [[maybe_unused]] const auto n = ::read(impl_.wake_fd, &count, sizeof count);
    std::deque<Completion> ready;
    {
        std::lock_guard lock(impl_.completions_mutex);
        ready.swap(impl_.completions);
    }
    for (Completion& done : ready) {
        auto it = connections_.find(done.connection);
        if (it == connections_.end()) continue;  // the client went away meanwhile
        queue_write(it->second, std::move(done.bytes), done.close, std::move(done.tail));
    }
}

void Loop::sweep(Clock::time_point now) {
    std::vector<std::uint64_t> expired;
    for (const auto& [id, c] : connections_) {
        // Answering has no deadline here, so a handler may take as long as it needs. The ids are
        // collected first because closing erases from the map this loop walks through.
        if (c.phase != Phase::Answering && now >= c.deadline) expired.push_back(id);
    }
    for (std::uint64_t id : expired) close_connection(id);
}

void Loop::begin_stopping() {
    stop_begun_ = true;
    // The port is let go at once, so that a restart can bind it while replies finish.
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, impl_.listen_fd, nullptr);
    ::close(impl_.listen_fd);
    // The value -1 tells the destructor of Impl that the socket is already closed.
    impl_.listen_fd = -1;
    std::vector<std::uint64_t> idle;
    for (const auto& [id, c] : connections_) {
        // Connections with a reply pending or under way are kept, and run goes on until none of
        // these is left.
        if (!busy(c)) idle.push_back(id);
    }
    for (std::uint64_t id : idle) close_connection(id);
}

void Loop::run() {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kListenTag;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, impl_.listen_fd, &ev);
    ev.data.u64 = kWakeTag;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, impl_.wake_fd, &ev);

    std::array<epoll_event, 128> events{};
    auto last_sweep = Clock::now();
    for (;;) {
        if (impl_.stopping.load() && !stop_begun_) begin_stopping();
        // With a stop begun, the loop ends as soon as no reply is pending or being written.
        if (stop_begun_ && std::none_of(connections_.begin(), connections_.end(),
                                        [this](const auto& entry) { return busy(entry.second); }))
            break;
        // The wait ends after 100 ms even without events, so that deadlines are checked on a quiet
        // server. On a failure, such as an interrupting signal, n is -1 and the loop below does
        // nothing.
        const int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 100);
        for (int i = 0; i < n; ++i) {
            const std::uint64_t tag = events[i].data.u64;
            if (tag == kListenTag) {
                if (!stop_begun_) accept_all();
            } else if (tag == kWakeTag) {
                take_completions();
            } else if (auto it = connections_.find(tag); it != connections_.end()) {
                on_event(it->second, events[i].events);
            }
        }
        const auto now = Clock::now();
        if (now - last_sweep >= std::chrono::milliseconds(100)) {
            sweep(now);
            last_sweep = now;
        }
    }
    std::vector<std::uint64_t> rest;
    for (const auto& [id, c] : connections_) rest.push_back(id);
    for (std::uint64_t id : rest) close_connection(id);
}

}  // namespace

HttpServer::HttpServer(RouteTable& routes, SecurityPolicy policy, WorkerCounts workers)
    : impl_(std::make_unique<Impl>(routes, std::move(policy), workers)) {
    // A failure leaves -1 here, and serve then returns false.
    impl_->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

// Defined here because destroying the unique_ptr needs the complete Impl, which only this source
// file has.
HttpServer::~HttpServer() = default;

void HttpServer::set_request_key(std::string key) {
    std::lock_guard lock(impl_->policy_mutex);
    impl_->policy.request_key = std::move(key);
}

// The refresher is called with policy_mutex held, so it must not call set_request_key or this
// method: the mutex is not recursive and the thread would wait for itself.
void HttpServer::set_key_refresher(std::function<std::optional<std::string>()> refresher) {
    std::lock_guard lock(impl_->policy_mutex);
    impl_->key_refresher = std::move(refresher);
}

// Runs twice for a request: on the serving thread with the announced length, and again from handle
// or handle_at_once with the size of the body received. An empty result means the request may go
// on.
std::optional<Response> HttpServer::check_head(const Request& request,
                                               std::size_t content_length) const {
    const Route* route = impl_->routes.find(request.method, request.path);
    // Unknown paths answer "not found" without a key, so that a probe can tell our server.
    Guard guard = route ? route->guard : Guard{.request_key = false};
    // The body may not have arrived yet, so the check that needs it is left to handle and
    // handle_at_once, which use the route's full guard.
    guard.body_id = false;
    {
        std::lock_guard lock(impl_->policy_mutex);
        // The refresher is asked only when a key was given and differs from the current one, so
        // requests with the right key do not cost a refresh. If it returns a new key, the check
        // below already uses it for this request; otherwise the old one stays.
        if (const std::string key = request.param("mk");
            !key.empty() && impl_->key_refresher && !equal_secret(key, impl_->policy.request_key)) {
            if (auto fresh = impl_->key_refresher()) {
                log::info("the key file changed; using its new key");
                impl_->policy.request_key = std::move(*fresh);
            }
        }
        if (auto refusal = check_request(request, guard, impl_->policy)) return refusal;
    }
    // A body of exactly the limit is accepted. The test comes after check_request, so a request
    // that fails both gets the refusal from there.
    if (content_length > guard.max_body_bytes) {
        Response r = Response::text("请求内容过大");
        r.status = 413;
        return r;
    }
    return std::nullopt;
}

Response HttpServer::handle(const Request& request) const {
    if (auto refusal = check_head(request, request.body.size())) return *refusal;
    const Route* route = impl_->routes.find(request.method, request.path);
    if (route == nullptr) {
        Response r = Response::text("not found");
        r.status = 404;
        return r;
    }
    // The full guard is checked now that the body is here. The lock ends with this block, so a
    // slow handler does not hold up other requests.
    if (route->guard.body_id) {
        std::lock_guard lock(impl_->policy_mutex);
        if (auto refusal = check_request(request, route->guard, impl_->policy)) return *refusal;
    }
    // An exception becomes a 500 for this one request and a line in the log, and the worker goes
    // on to its next task.
    try {
        return route->handler(request);
    } catch (const std::exception& e) {
        log::error("handler " + request.path + " failed: " + e.what());
    } catch (...) {
        log::error("handler " + request.path + " failed");
    }
    Response r = Response::text("服务内部错误");
    r.status = 500;
    return r;
}

// An empty result means the request has to wait and goes to the held pool; a refusal is a finished
// answer like any other.
std::optional<Response> HttpServer::handle_at_once(const Request& request) const {
    const Route* route = impl_->routes.find(request.method, request.path);
    if (route == nullptr || !route->at_once) return std::nullopt;
    if (auto refusal = check_head(request, request.body.size())) return refusal;
    // Held until the return, so also while at_once runs. It therefore has to be quick and must not
    // call anything that takes policy_mutex, such as set_request_key.
    std::lock_guard lock(impl_->policy_mutex);
    if (auto refusal = check_request(request, route->guard, impl_->policy)) return refusal;
    return route->at_once(request);
}

namespace {

int listen_on(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // SO_REUSEADDR only: SO_REUSEPORT would let a second server share the port.
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    // Binding to the loopback address alone means that other machines cannot connect.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 512) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// For port 0 the kernel picks a free port, and this is how the number is learned.
int bound_port_of(int fd) {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return -1;
    return ntohs(address.sin_port);
}

}  // namespace

BindOutcome HttpServer::bind(std::chrono::milliseconds wait_for_release) {
    const int wanted = impl_->policy.port;
    if (wanted == 0) {
        impl_->listen_fd = listen_on(0);
        if (impl_->listen_fd < 0) return BindOutcome::Failed;
        impl_->bound_port = bound_port_of(impl_->listen_fd);
    } else {
        // A server that was just asked to stop (a restart) lets go of the port within moments.
        const auto deadline = Clock::now() + wait_for_release;
        // One attempt is made even with a waiting time of zero. A running server of ours or a
        // foreign one ends the loop at once, while a stopping one, or no answer at all, leads to
        // another try every 50 ms until the deadline.
        while ((impl_->listen_fd = listen_on(wanted)) < 0) {
            const PortHolder holder = who_holds(wanted);
            if (holder == PortHolder::OurServer) return BindOutcome::HeldByOurServer;
            if (holder == PortHolder::Other) return BindOutcome::HeldByOther;
            if (Clock::now() >= deadline) {
                return holder == PortHolder::OurServerStopping ? BindOutcome::HeldByOurServer
                                                               : BindOutcome::HeldByOther;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        impl_->bound_port = wanted;
    }
    std::lock_guard lock(impl_->policy_mutex);
    // After a request for port 0 the policy still says 0, so it gets the real port before requests
    // are checked against it.
    impl_->policy.port = impl_->bound_port;
    return BindOutcome::Bound;
}

int HttpServer::port() const { return impl_->bound_port; }

bool HttpServer::serve() {
    // Without a successful bind, or without the eventfd from the constructor, there is nothing to
    // serve.
    if (impl_->listen_fd < 0 || impl_->wake_fd < 0) return false;
    const int epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd < 0) return false;
    {
        // The block makes the loop's destructor join both pools before the epoll fd is closed and
        // before serve returns, so no task uses this server afterwards.
        Loop loop(*this, *impl_, epoll_fd);
        loop.run();
    }  // the pools finish their last tasks here
    ::close(epoll_fd);
    return true;
}

void HttpServer::stop() {
    // Only the first call wakes the loop; later ones do nothing. The call does not wait for the
    // end, which is reached when serve returns.
    if (impl_->stopping.exchange(true)) return;
    impl_->wake();
}

}  // namespace tovak::http
