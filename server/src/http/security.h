#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/route_table.h"

namespace tovak::http {

inline constexpr std::string_view kHostPageOrigin = "tovak://app";

struct SecurityPolicy {
    int port = 29210;
    std::string request_key;        // expected `mk`
    bool accept_empty_key = false;  // browser tests only: the page outside the Host sends ""
    std::vector<std::string> allowed_origins;  // besides the Host page origin
};

// The Host header must name the loopback address and our port (no DNS rebinding).
bool host_allowed(std::string_view host_header, int port);

// The Host page and the origins listed in the policy.
bool origin_allowed(std::string_view origin, const SecurityPolicy& policy);

// Comma- or blank-separated origins (the page-test server's setting).
std::vector<std::string> parse_origin_list(std::string_view text);

// Time-independent text comparison, for secrets.
bool equal_secret(std::string_view a, std::string_view b);

// Nothing when the request may reach its handler; otherwise the refusal to send.
std::optional<Response> check_request(const Request& request, const Guard& guard,
                                      const SecurityPolicy& policy);

}  // namespace tovak::http
