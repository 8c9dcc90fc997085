#include "http/http_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include "util/log.h"

namespace tovak::http {

struct HttpServer::Impl {
    RouteTable& routes;
    SecurityPolicy policy;
    mutable std::mutex policy_mutex;
    std::function<std::optional<std::string>()> key_refresher;
    httplib::Server server;
    int bound_port = 0;
    std::atomic<bool> stopping{false};
    // Peer ports of the connections with a request being answered, from routing until the
    // reply has been written.
    std::mutex busy_mutex;
    std::multiset<int> busy_peer_ports;

    Impl(RouteTable& r, SecurityPolicy p) : routes(r), policy(std::move(p)) {}
};

namespace {

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// %XX escapes only: in a URL "+" is a plus (the library would read it as a blank, the way
// HTML forms encode), which broke file names like "a+b.png". A malformed escape stays as it is.
std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const int high = hex_value(text[i + 1]);
            const int low = hex_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

// The query of the request target; the first value of a repeated name wins.
void parse_query(std::string_view target, std::map<std::string, std::string, std::less<>>& query) {
    const std::size_t start = target.find('?');
    if (start == std::string_view::npos) return;
    std::string_view rest = target.substr(start + 1);
    if (const std::size_t fragment = rest.find('#'); fragment != std::string_view::npos)
        rest = rest.substr(0, fragment);
    while (!rest.empty()) {
        const std::size_t end = rest.find('&');
        const std::string_view pair = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (pair.empty()) continue;
        const std::size_t equals = pair.find('=');
        const std::string_view name = pair.substr(0, equals);
        const std::string_view value =
            equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1);
        query.emplace(percent_decode(name), percent_decode(value));
    }
}

Request to_request(const httplib::Request& in) {
    Request out;
    out.method = in.method;
    out.path = in.path;
    out.body = in.body;
    parse_query(in.target, out.query);
    for (const auto& [name, value] : in.headers) out.headers.emplace(lower(name), value);
    return out;
}

enum class PortHolder { Nobody, OurServer, OurServerStopping, Other };

PortHolder who_holds(int port) {
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(1, 0);
    client.set_read_timeout(2, 0);
    auto res = client.Get("/");
    if (!res) return PortHolder::Nobody;
    if (res->get_header_value("Server") != kServerHeaderValue) return PortHolder::Other;
    return res->status == 503 ? PortHolder::OurServerStopping : PortHolder::OurServer;
}

// The library keeps an idle kept-alive connection waiting for its next request until the
// keep-alive time-out and has no way to close it from outside, so the connections accepted on
// our port are found among the process's descriptors. Shutting down the reading side of an idle
// one ends its wait at once; connections still answering a request (`busy_peer_ports`) are
// left alone, since the library writes no reply on a socket it can no longer read, and close
// once their reply is out.
void end_idle_connections(int port, const std::multiset<int>& busy_peer_ports) {
    DIR* fds = ::opendir("/proc/self/fd");
    if (fds == nullptr) return;
    while (const dirent* entry = ::readdir(fds)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || fd == ::dirfd(fds)) continue;
        sockaddr_in local{};
        socklen_t size = sizeof local;
        if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &size) != 0 ||
            local.sin_family != AF_INET || ntohs(local.sin_port) != port)
            continue;
        sockaddr_in peer{};
        size = sizeof peer;
        // Only connected sockets have a peer; the listening one is already closed anyway.
        if (::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &size) == 0 &&
            !busy_peer_ports.contains(ntohs(peer.sin_port)))
            ::shutdown(static_cast<int>(fd), SHUT_RD);
    }
    ::closedir(fds);
}

}  // namespace

HttpServer::HttpServer(RouteTable& routes, SecurityPolicy policy, std::size_t worker_threads)
    : impl_(std::make_unique<Impl>(routes, std::move(policy))) {
    auto& server = impl_->server;
    server.new_task_queue = [worker_threads] { return new httplib::ThreadPool(worker_threads); };
    server.set_keep_alive_max_count(1000);
    server.set_keep_alive_timeout(30);
    server.set_payload_max_length(64 * 1024 * 1024);
    // SO_REUSEPORT (the library's default) would let a second server share the port.
    server.set_socket_options([](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
        // Replies go out as several small writes; without this each poll waits for the
        // peer's delayed acknowledgement (~40 ms). Accepted sockets inherit the option.
        ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
    });
    auto dispatch = [this](const httplib::Request& in, httplib::Response& out) {
        if (impl_->stopping.load()) {
            out.status = 503;
            out.set_header("Server", kServerHeaderValue);
            out.set_header("Connection", "close");
            out.set_content("服务正在停止", "text/plain; charset=utf-8");
            return;
        }
        const Request request = to_request(in);
        const Response response = handle(request);
        // Left unset for 200, the library answers a Range request with 206 and the slice.
        if (response.status != 200) out.status = response.status;
        for (const auto& [name, value] : response.headers) out.set_header(name, value);
        out.set_header("Server", kServerHeaderValue);
        out.set_header("Cache-Control", "no-store");
        if (auto origin = request.header("origin")) {
            std::lock_guard lock(impl_->policy_mutex);
            if (origin_allowed(*origin, impl_->policy)) {
                out.set_header("Access-Control-Allow-Origin", *origin);
                out.set_header("Vary", "Origin");
            }
        }
        out.set_content(response.body, response.content_type);
    };
    server.set_pre_routing_handler([this](const httplib::Request& in, httplib::Response&) {
        std::lock_guard lock(impl_->busy_mutex);
        impl_->busy_peer_ports.insert(in.remote_port);
        return httplib::Server::HandlerResponse::Unhandled;
    });
    // Called once the reply has been written.
    server.set_logger([this](const httplib::Request& in, const httplib::Response&) {
        std::lock_guard lock(impl_->busy_mutex);
        if (auto it = impl_->busy_peer_ports.find(in.remote_port);
            it != impl_->busy_peer_ports.end())
            impl_->busy_peer_ports.erase(it);
    });
    server.Get(".*", dispatch);
    server.Post(".*", dispatch);
    server.Options(".*", [this](const httplib::Request& in, httplib::Response& out) {
        out.status = 204;
        out.set_header("Server", kServerHeaderValue);
        const std::string origin = in.get_header_value("Origin");
        std::lock_guard lock(impl_->policy_mutex);
        if (!origin.empty() && origin_allowed(origin, impl_->policy)) {
            out.set_header("Access-Control-Allow-Origin", origin);
            out.set_header("Access-Control-Allow-Methods", "GET, POST");
            out.set_header("Access-Control-Allow-Headers", "Content-Type, Range");
            out.set_header("Vary", "Origin");
        }
    });
}

HttpServer::~HttpServer() = default;

void HttpServer::set_request_key(std::string key) {
    std::lock_guard lock(impl_->policy_mutex);
    impl_->policy.request_key = std::move(key);
}

void HttpServer::set_key_refresher(std::function<std::optional<std::string>()> refresher) {
    std::lock_guard lock(impl_->policy_mutex);
    impl_->key_refresher = std::move(refresher);
}

Response HttpServer::handle(const Request& request) const {
    const Route* route = impl_->routes.find(request.method, request.path);
    {
        std::lock_guard lock(impl_->policy_mutex);
        if (const std::string key = request.param("mk");
            !key.empty() && impl_->key_refresher && !equal_secret(key, impl_->policy.request_key)) {
            if (auto fresh = impl_->key_refresher()) {
                log::info("the key file changed; using its new key");
                impl_->policy.request_key = std::move(*fresh);
            }
        }
        if (auto refusal = check_request(request, route ? route->guard : Guard{}, impl_->policy))
            return *refusal;
    }
    if (route == nullptr) {
        Response r = Response::text("not found");
        r.status = 404;
        return r;
    }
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

BindOutcome HttpServer::bind(std::chrono::milliseconds wait_for_release) {
    const int wanted = impl_->policy.port;
    if (wanted == 0) {
        const int port = impl_->server.bind_to_any_port("127.0.0.1");
        if (port <= 0) return BindOutcome::Failed;
        impl_->bound_port = port;
    } else {
        // A server that was just asked to stop (a restart) lets go of the port within moments.
        const auto deadline = std::chrono::steady_clock::now() + wait_for_release;
        while (!impl_->server.bind_to_port("127.0.0.1", wanted)) {
            const PortHolder holder = who_holds(wanted);
            if (holder == PortHolder::OurServer) return BindOutcome::HeldByOurServer;
            if (holder == PortHolder::Other) return BindOutcome::HeldByOther;
            if (std::chrono::steady_clock::now() >= deadline) {
                return holder == PortHolder::OurServerStopping ? BindOutcome::HeldByOurServer
                                                               : BindOutcome::HeldByOther;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        impl_->bound_port = wanted;
    }
    std::lock_guard lock(impl_->policy_mutex);
    impl_->policy.port = impl_->bound_port;
    return BindOutcome::Bound;
}

int HttpServer::port() const { return impl_->bound_port; }

bool HttpServer::serve() { return impl_->server.listen_after_bind(); }

void HttpServer::stop() {
    if (impl_->stopping.exchange(true)) return;
    impl_->server.stop();
    std::multiset<int> busy;
    {
        std::lock_guard lock(impl_->busy_mutex);
        busy = impl_->busy_peer_ports;
    }
    end_idle_connections(impl_->bound_port, busy);
}

}  // namespace tovak::http
