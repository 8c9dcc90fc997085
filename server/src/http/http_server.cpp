#include "http/http_server.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "util/log.h"

namespace tovak::http {

struct HttpServer::Impl {
    RouteTable& routes;
    SecurityPolicy policy;
    mutable std::mutex policy_mutex;
    httplib::Server server;
    int bound_port = 0;

    Impl(RouteTable& r, SecurityPolicy p) : routes(r), policy(std::move(p)) {}
};

namespace {

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

Request to_request(const httplib::Request& in) {
    Request out;
    out.method = in.method;
    out.path = in.path;
    out.body = in.body;
    // httplib decodes query values; the first value of a repeated name wins.
    for (const auto& [name, value] : in.params) out.query.emplace(name, value);
    for (const auto& [name, value] : in.headers) out.headers.emplace(lower(name), value);
    return out;
}

bool answers_as_our_server(int port) {
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(1, 0);
    client.set_read_timeout(2, 0);
    auto res = client.Get("/");
    return res && res->get_header_value("Server") == kServerHeaderValue;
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

Response HttpServer::handle(const Request& request) const {
    const Route* route = impl_->routes.find(request.method, request.path);
    {
        std::lock_guard lock(impl_->policy_mutex);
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

BindOutcome HttpServer::bind() {
    const int wanted = impl_->policy.port;
    if (wanted == 0) {
        const int port = impl_->server.bind_to_any_port("127.0.0.1");
        if (port <= 0) return BindOutcome::Failed;
        impl_->bound_port = port;
    } else if (impl_->server.bind_to_port("127.0.0.1", wanted)) {
        impl_->bound_port = wanted;
    } else {
        return answers_as_our_server(wanted) ? BindOutcome::HeldByOurServer
                                             : BindOutcome::HeldByOther;
    }
    std::lock_guard lock(impl_->policy_mutex);
    impl_->policy.port = impl_->bound_port;
    return BindOutcome::Bound;
}

int HttpServer::port() const { return impl_->bound_port; }

bool HttpServer::serve() { return impl_->server.listen_after_bind(); }

void HttpServer::stop() { impl_->server.stop(); }

}  // namespace tovak::http
