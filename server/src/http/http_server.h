#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "http/route_table.h"
#include "http/security.h"

namespace tovak::http {

enum class BindOutcome { Bound, HeldByOurServer, HeldByOther, Failed };

// How many threads run handlers: quick routes share a few; held polls wait apart.
struct WorkerCounts {
    std::size_t quick = 8;
    std::size_t held = 128;
};

// The loopback HTTP server: one thread reads requests and writes replies for every connection,
// so idle, slow or held connections cost no worker; complete requests that pass the checks
// run on the route's pool. Security checks, CORS, dispatch through the route table.
class HttpServer {
  public:
    HttpServer(RouteTable& routes, SecurityPolicy policy, WorkerCounts workers = {});
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds 127.0.0.1:<policy.port> (0 picks a free port); tells a running server of ours
    // apart from another program holding the port. A port that nothing answers on, or that a
    // server of ours holds while it stops, is tried again until `wait_for_release` has passed.
    BindOutcome bind(std::chrono::milliseconds wait_for_release = std::chrono::seconds(10));
    int port() const;

    // Serves until stop(); returns false when listening failed.
    bool serve();
    // Stops at once: the port is released, requests still arriving on open connections are
    // refused, idle kept-alive connections are closed. serve() returns once the requests
    // being answered are done. Callable from a request handler.
    void stop();

    // Turns an incoming request into a response, checks included (exposed for tests).
    Response handle(const Request& request) const;

    // For a held route with an at-once handler: its answer, refusals included, when there is
    // one without waiting; nothing when the request has to wait for its handler.
    std::optional<Response> handle_at_once(const Request& request) const;

    // The checks that need no body (Host, Origin, key, request id, body size): run as soon as
    // the head has arrived, so that a refused request's body is never read.
    std::optional<Response> check_head(const Request& request, std::size_t content_length) const;

    // The request key may become known only after binding (it names no port, but is read
    // from a file the server may have to create first).
    void set_request_key(std::string key);

    // Asked for a newer key when a request carries a key that does not match: the key file
    // may have been replaced while the server runs. Returns nothing when the key is unchanged.
    void set_key_refresher(std::function<std::optional<std::string>()> refresher);

    // The state shared with the serving loop; defined in the .cpp only.
    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

// A running TovakServer answers every request with this header.
inline constexpr const char* kServerHeaderValue = "TovakServer/" TOVAK_SERVER_VERSION;

}  // namespace tovak::http
