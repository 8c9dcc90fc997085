/*
 * Decides whether a request may reach its handler. check_request tests the host, then the origin,
 * then the key and the fixed ids, and the first failure becomes the 403 reply. The other functions
 * are its comparisons, except parse_origin_list, which turns a setting into the kind of list that
 * origin_allowed searches for an exact match.
 */
#include "http/security.h"

#include <algorithm>

#include "protocol/protocol.h"

namespace tovak::http {

// The port is part of the match: with 29210, "localhost:29210" passes, while "localhost" alone
// does not.
bool host_allowed(std::string_view host_header, int port) {
    const std::string suffix = ":" + std::to_string(port);
    return host_header == "127.0.0.1" + suffix || host_header == "localhost" + suffix;
}

bool origin_allowed(std::string_view origin, const SecurityPolicy& policy) {
    if (origin == kHostPageOrigin) return true;
    return std::find(policy.allowed_origins.begin(), policy.allowed_origins.end(), origin) !=
           policy.allowed_origins.end();
}

std::vector<std::string> parse_origin_list(std::string_view text) {
    std::vector<std::string> out;
    std::string current;
    // Trailing slashes go because origins are compared as whole strings. Empty pieces are dropped,
    // so "a/, b" gives "a" and "b" although the comma and the blank both flush.
    auto flush = [&] {
        while (!current.empty() && current.back() == '/') current.pop_back();
        if (!current.empty()) out.push_back(current);
        current.clear();
    };
    for (char c : text) {
        if (c == ',' || c == ' ' || c == '\t' || c == '\n') {
            flush();
        } else {
            current.push_back(c);
        }
    }
    flush();
    return out;
}

// Differences are gathered over the full length with no early exit; only unequal lengths return at
// once.
bool equal_secret(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

std::optional<Response> check_request(const Request& request, const Guard& guard,
                                      const SecurityPolicy& policy) {
    const auto host = request.header("host");
    if (!host || !host_allowed(*host, policy.port)) {
        Response r = Response::text("拒绝访问：只接受本机地址的请求");
        r.status = 403;
        return r;
    }
    // A page of another site can still send simple requests that need no preflight;
    // only the Host page (and listed test origins) may make the server act.
    if (const auto origin = request.header("origin"); origin && !origin_allowed(*origin, policy)) {
        Response r = Response::text("拒绝访问：来源不被允许");
        r.status = 403;
        return r;
    }
    const bool has_key = request.has("mk");
    // A key that was sent is tested even where the guard asks for none. An empty one never reaches
    // equal_secret, so it cannot match an empty request_key; the policy flag alone decides.
    if (has_key || guard.request_key) {
        const std::string key = request.param("mk");
        const bool key_ok = key.empty() ? (has_key && policy.accept_empty_key)
                                        : equal_secret(key, policy.request_key);
        if (!key_ok) return Response::refused();
    }
    if (guard.request_id && request.param("id") != protocol::fixed_request_id())
        return Response::refused();
    if (guard.body_id && request.body != protocol::fixed_request_id()) return Response::refused();
    return std::nullopt;
}

}  // namespace tovak::http
