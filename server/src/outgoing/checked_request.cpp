/*
 * Sends a web request and follows its redirects by hand, so that each hop's host is resolved and
 * checked before a connection is made. send_request splits the URL, builds the body once, then
 * loops: resolve, refuse local addresses unless allowed, connect to an address that was checked,
 * and either return the answer or turn its Location into the next hop. is_request_url and
 * request_host use the same splitting, so they accept the same URLs. parse_cookies and
 * parse_headers check JSON given for a request, and the read and write functions store the options
 * as one JSON text.
 */
#include "outgoing/checked_request.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netdb.h>
#include <openssl/rand.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "outgoing/http_client.h"
#include "util/base64.h"
#include "util/text.h"

namespace tovak::outgoing {

namespace {

using util::starts_with;
using Json = nlohmann::json;

// Counts redirects followed, not requests sent: six requests can go out, and a redirect in answer
// to the sixth is refused.
constexpr int kMaxRedirects = 5;

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool has_line_break(std::string_view text) {
    return text.find_first_of("\r\n") != std::string_view::npos;
}

// "https://host:8443/a/b?q" → origin "https://host:8443", host "host", target "/a/b?q".
struct Url {
    std::string origin;
    std::string host;
    std::string target;
    std::string path;  // target without the query
};

std::optional<Url> split_url(std::string_view url) {
    const bool https = starts_with(lower(url.substr(0, 8)), "https://");
    if (!https && !starts_with(lower(url.substr(0, 7)), "http://")) return std::nullopt;
    const std::size_t authority_start = https ? 8 : 7;
    std::size_t authority_end = url.find_first_of("/?#", authority_start);
    if (authority_end == std::string_view::npos) authority_end = url.size();
    const std::string_view authority = url.substr(authority_start, authority_end - authority_start);
    // Credentials in the address would be sent as part of the host; refuse them.
    if (authority.empty() || authority.find('@') != std::string_view::npos ||
        authority.find_first_of(" \t\r\n") != std::string_view::npos) {
        return std::nullopt;
    }
    Url out;
    out.origin = (https ? "https://" : "http://") + lower(authority);
    // The host is the authority without its port ("[::1]:80" keeps the brackets).
    const std::size_t port_colon = authority.rfind(':');
    // In "[::1]" the last colon belongs to the address; the bracket at the end shows that there is
    // no port.
    const bool has_port = port_colon != std::string_view::npos && authority.back() != ']';
    out.host = lower(authority.substr(0, has_port ? port_colon : authority.size()));
    std::string_view rest = url.substr(authority_end);
    rest = rest.substr(0, rest.find('#'));
    // Spaces and non-ASCII characters as the user typed them are escaped; existing escapes stay.
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (char ch : rest) {
        const auto c = static_cast<unsigned char>(ch);
        // '%' lies inside the range passed through, so "%20" is not escaped twice, while "é" in
        // UTF-8 becomes "%C3%A9". Control characters are escaped too, which keeps them from
        // breaking up the request line.
        if (c <= 0x20 || c >= 0x7F) {
            out.target += '%';
            out.target += kHex[c >> 4];
            out.target += kHex[c & 0x0F];
        } else {
            out.target += ch;
        }
    }
    if (out.target.empty() || out.target.front() == '?') out.target.insert(0, "/");
    out.path = out.target.substr(0, out.target.find('?'));
    return out;
}

// Handles a full URL, "//host/x" with the scheme of `from`, "/x" on the same origin, and a path
// relative to the current directory: from "/a/b", "c" gives "/a/c". The result is plain text that
// send_request splits and resolves anew.
std::string resolve_location(const Url& from, std::string_view location) {
    const std::string low = lower(location.substr(0, 8));
    if (starts_with(low, "http://") || starts_with(low, "https://")) return std::string(location);
    if (starts_with(location, "//")) {
        return from.origin.substr(0, from.origin.find(':')) + ":" + std::string(location);
    }
    if (starts_with(location, "/")) return from.origin + std::string(location);
    return from.origin + from.path.substr(0, from.path.rfind('/') + 1) + std::string(location);
}

bool cookie_applies(const RequestCookie& cookie, const Url& url) {
    std::string domain = lower(cookie.domain);
    if (starts_with(domain, ".")) domain.erase(0, 1);
    // The added dot keeps the match on label borders: "example.com" covers "api.example.com" but
    // not "myexample.com".
    const bool host_matches =
        domain.empty() || url.host == domain ||
        (url.host.size() > domain.size() && util::ends_with(url.host, "." + domain));
    return host_matches && starts_with(url.path, cookie.path.empty() ? "/" : cookie.path);
}

std::string cookie_header(const RequestOptions& options, const Url& url) {
    std::string out;
    for (const auto& cookie : options.cookies) {
        if (!cookie_applies(cookie, url)) continue;
        if (!out.empty()) out += "; ";
        out += cookie.name + "=" + cookie.value;
    }
    return out;
}

std::string random_boundary() {
    unsigned char bytes[12];
    RAND_bytes(bytes, sizeof bytes);
    return "----TovakBoundary" +
           util::hex_encode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

// The name goes between quotes in a part's header. A quote would close it early, so it becomes
// %22; line breaks, which would end the header, are dropped.
std::string form_filename(std::string_view name) {
    std::string out;
    for (char c : name) {
        if (c == '"')
            out += "%22";
        else if (c != '\r' && c != '\n')
            out += c;
    }
    return out;
}

// One hop of the exchange.
struct Hop {
    std::string method;
    std::string url;
    // No value means no body and no Content-Type header; an empty string still counts as a body.
    std::optional<std::string> body;
    std::string content_type;
};

// Lets other JSON values stand where text is wanted: 42 gives "42", true gives "true", null gives
// an empty string.
std::string text_value(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_null()) return {};
    return value.dump();
}

// Finds a key whatever its case, so `key` must be given in lowercase. The pointer leads into
// `object` and lasts only as long as it does.
const Json* member(const Json& object, std::string_view key) {
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (lower(it.key()) == key) return &it.value();
    }
    return nullptr;
}

// Takes four bytes in network order. The masks pick ranges of the second byte: after 172, 20 &
// 0xF0 is 16, so 16 to 31 match; after 100, 0xC0 leaves 64 for 64 to 127.
bool private_v4(const unsigned char* a) {
    return a[0] == 127 || a[0] == 10 || a[0] == 0 || (a[0] == 172 && (a[1] & 0xF0) == 16) ||
           (a[0] == 192 && a[1] == 168) || (a[0] == 169 && a[1] == 254) ||
           (a[0] == 100 && (a[1] & 0xC0) == 64);
}

bool private_address(const sockaddr* address) {
    if (address->sa_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        return private_v4(reinterpret_cast<const unsigned char*>(&v4->sin_addr));
    }
    // A family that cannot be judged counts as private, so send_request treats it as local.
    if (address->sa_family != AF_INET6) return true;
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    const unsigned char* a = v6->sin6_addr.s6_addr;
    // An IPv4 address mapped into IPv6 is judged by its last four bytes, because the IPv6 tests
    // below do not recognise a mapped loopback address.
    if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) return private_v4(a + 12);
    return IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr) || IN6_IS_ADDR_UNSPECIFIED(&v6->sin6_addr) ||
           (a[0] == 0xFE && (a[1] & 0xC0) == 0x80) || (a[0] & 0xFE) == 0xFC;
}

std::string bare_host(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        return std::string(host.substr(1, host.size() - 2));
    return std::string(host);
}

// The host's addresses as text, and whether any of them is local.
struct Resolved {
    std::vector<std::string> addresses;
    bool local = false;
};

// A failed lookup leaves `addresses` empty and `local` false; send_request therefore tests for an
// empty list before it looks at `local`.
Resolved resolve(std::string_view host) {
    Resolved out;
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(bare_host(host).c_str(), nullptr, &hints, &found) != 0) return out;
    for (const addrinfo* at = found; at; at = at->ai_next) {
        char text[INET6_ADDRSTRLEN] = {};
        const void* raw =
            at->ai_family == AF_INET
                ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(at->ai_addr)->sin_addr)
                : static_cast<const void*>(
                      &reinterpret_cast<sockaddr_in6*>(at->ai_addr)->sin6_addr);
        if (inet_ntop(at->ai_family, raw, text, sizeof text)) out.addresses.emplace_back(text);
        out.local = out.local || private_address(at->ai_addr);
    }
    freeaddrinfo(found);
    return out;
}

}  // namespace

bool is_request_url(std::string_view url) { return split_url(url).has_value(); }

std::optional<std::string> request_host(std::string_view url) {
    auto split = split_url(url);
    if (!split) return std::nullopt;
    return split->host;
}

bool is_private_network_host(std::string_view host) { return resolve(host).local; }

tl::expected<std::vector<RequestCookie>, RequestFault> parse_cookies(std::string_view json) {
    const Json parsed = Json::parse(json, nullptr, false);
    if (parsed.is_discarded() || !(parsed.is_object() || parsed.is_array())) {
        return tl::unexpected(RequestFault{RequestFaultCode::CookiesNotJson});
    }
    std::vector<RequestCookie> cookies;
    // A single object is wrapped in an array, so both forms take the same path. The first bad
    // entry fails the whole list.
    for (const Json& entry : parsed.is_array() ? parsed : Json::array({parsed})) {
        const Json* name = entry.is_object() ? member(entry, "name") : nullptr;
        const Json* value = entry.is_object() ? member(entry, "value") : nullptr;
        if (!name || !value || text_value(*name).empty()) {
            return tl::unexpected(RequestFault{RequestFaultCode::CookieNameOrValueMissing});
        }
        RequestCookie cookie{text_value(*name), text_value(*value), {}, {}};
        if (const Json* domain = member(entry, "domain")) cookie.domain = text_value(*domain);
        if (const Json* path = member(entry, "path")) cookie.path = text_value(*path);
        const std::string all = cookie.name + cookie.value + cookie.domain + cookie.path;
        if (has_line_break(all) || cookie.name.find_first_of("=; ") != std::string::npos ||
            cookie.value.find(';') != std::string::npos) {
            return tl::unexpected(RequestFault{RequestFaultCode::CookieCharacters});
        }
        cookies.push_back(std::move(cookie));
    }
    return cookies;
}

tl::expected<std::vector<std::pair<std::string, std::string>>, RequestFault> parse_headers(
    std::string_view json) {
    const Json parsed = Json::parse(json, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) {
        return tl::unexpected(RequestFault{RequestFaultCode::HeadersNotObject});
    }
    std::vector<std::pair<std::string, std::string>> headers;
    for (auto it = parsed.begin(); it != parsed.end(); ++it) {
        std::string value = text_value(it.value());
        // The first unusable name or value fails the whole object, with its name in the fault. A
        // colon is refused in a name because it ends the name on the wire.
        if (it.key().empty() || has_line_break(it.key()) || has_line_break(value) ||
            it.key().find_first_of(" :") != std::string::npos) {
            return tl::unexpected(RequestFault{RequestFaultCode::HeaderCharacters, it.key()});
        }
        headers.emplace_back(it.key(), std::move(value));
    }
    return headers;
}

// Absent or unparsable text gives default options rather than an error. Otherwise the text must
// have the shape write_request_options makes: nlohmann's value() throws for an entry that is not
// an object or a field of another type.
RequestOptions read_request_options(const std::optional<std::string>& stored) {
    RequestOptions options;
    if (!stored) return options;
    const Json json = Json::parse(*stored, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return options;
    for (const Json& c : json.value("cookies", Json::array())) {
        options.cookies.push_back({c.value("name", ""), c.value("value", ""), c.value("domain", ""),
                                   c.value("path", "")});
    }
    for (const Json& h : json.value("headers", Json::array())) {
        options.headers.emplace_back(h.value("name", ""), h.value("value", ""));
    }
    options.verify_certificates = json.value("verify", true);
    return options;
}

// The key names must stay in step with read_request_options, which replaces a missing one by its
// default without complaint.
std::string write_request_options(const RequestOptions& options) {
    Json json = {{"cookies", Json::array()},
                 {"headers", Json::array()},
                 {"verify", options.verify_certificates}};
    for (const auto& c : options.cookies) {
        json["cookies"].push_back(
            {{"name", c.name}, {"value", c.value}, {"domain", c.domain}, {"path", c.path}});
    }
    for (const auto& [name, value] : options.headers) {
        json["headers"].push_back({{"name", name}, {"value", value}});
    }
    return json.dump();
}

tl::expected<HttpResponse, RequestFault> send_request(const HttpRequest& request,
                                                      const RequestOptions& options,
                                                      const HttpLimits& limits,
                                                      ports::ReplyWriter* cancel_source,
                                                      NetworkReach reach) {
    // One deadline for the whole chain, so a redirect does not start the time again; the connect
    // and idle limits apply to each hop anew.
    const auto deadline = std::chrono::steady_clock::now() + limits.total;
    const auto first = split_url(request.url);
    if (!first) return tl::unexpected(RequestFault{RequestFaultCode::NotWebAddress});

    Hop hop{request.method, request.url, std::nullopt, {}};
    if (request.file) {
        // A file takes precedence over data. In the body the boundary gets "--" in front, and the
        // closing one "--" behind it as well, which tells the receiver that no further part
        // follows.
        const std::string boundary = random_boundary();
        hop.content_type = "multipart/form-data; boundary=" + boundary;
        hop.body = "--" + boundary +
                   "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
                   form_filename(request.file->filename) +
                   "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + request.file->bytes +
                   "\r\n--" + boundary + "--\r\n";
    } else if (request.data) {
        // Whatever parses counts as JSON, so a bare 42 is sent as application/json while plain
        // words go as text.
        const bool json = !Json::parse(*request.data, nullptr, false).is_discarded();
        hop.content_type = json ? "application/json" : "text/plain; charset=utf-8";
        hop.body = *request.data;
    }
    // A Content-Type the user set wins over the one guessed from the data.
    for (const auto& [name, value] : options.headers) {
        // A file keeps the generated type, since its boundary is needed to read the body. If the
        // user set the header more than once, the last one counts.
        if (lower(name) == "content-type" && hop.body && !request.file) hop.content_type = value;
    }

    for (int redirects = 0;; ++redirects) {
        const auto url = split_url(hop.url);
        if (!url) return tl::unexpected(RequestFault{RequestFaultCode::RedirectNotWebAddress});
        // Checked and connected by the same address, so a name cannot change its answer.
        const Resolved resolved = resolve(url->host);
        if (resolved.addresses.empty()) {
            return tl::unexpected(RequestFault{RequestFaultCode::HostUnresolved, url->host});
        }
        // Permission for the local network covers the host first asked for: "nas" may redirect to
        // itself on another port, but a redirect from it to "localhost" is refused.
        if (resolved.local && !(reach.local_network_allowed && url->host == first->host)) {
            return tl::unexpected(RequestFault{redirects == 0
                                                   ? RequestFaultCode::LocalHost
                                                   : RequestFaultCode::RedirectToLocalHost,
                                               url->host});
        }
        httplib::Client client(url->origin);
        // Pins the connection to the first resolved address; the others are not tried if it fails.
        // The name stays in the origin, for the Host header and the certificate.
        client.set_hostname_addr_map({{bare_host(url->host), resolved.addresses.front()}});
        client.set_connection_timeout(limits.connect);
        client.set_read_timeout(limits.idle);
        client.set_write_timeout(limits.idle);
        client.set_keep_alive(false);
        if (starts_with(url->origin, "https://")) {
            if (options.verify_certificates) {
                outgoing::use_system_certificates(client, url->origin);
            } else {
                client.enable_server_certificate_verification(false);
            }
        }

        httplib::Request req;
        req.method = hop.method;
        req.path = url->target;
        // The user's headers go only to the address they named, not to where it redirects.
        if (url->origin == first->origin) {
            for (const auto& [name, value] : options.headers) {
                // These two are set further down, from options.cookies and hop.content_type;
                // adding them here could send them twice.
                if (lower(name) != "content-type" && lower(name) != "cookie") {
                    req.headers.emplace(name, value);
                }
            }
        }
        if (const std::string cookies = cookie_header(options, *url); !cookies.empty()) {
            req.headers.emplace("Cookie", cookies);
        }
        if (hop.body) {
            // Copied, not moved, because a 307 or 308 sends the same body again.
            req.body = *hop.body;
            req.headers.emplace("Content-Type", hop.content_type);
        }
        std::string body;
        std::optional<RequestFault> stopped_because;
        req.content_receiver = [&](const char* data, std::size_t size, std::uint64_t,
                                   std::uint64_t) {
            // Tested before appending, so `body` never grows past the limit: with max_body 100 and
            // 90 bytes held, a chunk of 11 stops the transfer. Returning false makes send fail,
            // and stopped_because keeps the real reason.
            if (body.size() + size > limits.max_body) {
                stopped_because = RequestFault{RequestFaultCode::AnswerTooBig, {}, limits.max_body};
                return false;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                stopped_because = RequestFault{RequestFaultCode::TookTooLong,
                                               {},
                                               static_cast<std::size_t>(limits.total.count())};
                return false;
            }
            body.append(data, size);
            return true;
        };
        req.progress = [&](std::uint64_t, std::uint64_t) {
            if (std::chrono::steady_clock::now() <= deadline) return true;
            stopped_because = RequestFault{
                RequestFaultCode::TookTooLong, {}, static_cast<std::size_t>(limits.total.count())};
            return false;
        };

        // The hook refers to this hop's client, so it is cleared right after send, before the
        // client goes out of scope.
        if (cancel_source) cancel_source->set_cancel_hook([&client] { client.stop(); });
        auto res = client.send(req);
        if (cancel_source) cancel_source->set_cancel_hook({});
        // Cancelling and the limits above show up in `res` as a failed transfer, so they are asked
        // about first; otherwise they would be reported as network errors.
        if (cancel_source && cancel_source->cancelled()) {
            return tl::unexpected(RequestFault{RequestFaultCode::Cancelled});
        }
        if (stopped_because) return tl::unexpected(*stopped_because);
        if (!res)
            return tl::unexpected(RequestFault{RequestFaultCode::Network, {}, 0, res.error()});

        const int status = res->status;
        const bool redirect =
            status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
        if (redirect && res->has_header("Location")) {
            if (redirects >= kMaxRedirects) {
                return tl::unexpected(
                    RequestFault{RequestFaultCode::TooManyRedirects, {}, kMaxRedirects});
            }
            hop.url = resolve_location(*url, res->get_header_value("Location"));
            // As browsers do: 303, and 301/302 after a POST, continue as a GET without a body.
            if (status == 303 || ((status == 301 || status == 302) && hop.method == "POST")) {
                // Without a body the next hop sends no Content-Type either. 307 and 308, and 301
                // or 302 after methods other than POST, keep method and body.
                hop.method = "GET";
                hop.body.reset();
            }
            continue;
        }
        // An error status such as 404 is still returned as a response. `body` is used because the
        // content receiver took the bytes instead of res->body.
        return HttpResponse{status, res->get_header_value("Content-Type"), std::move(body)};
    }
}

}  // namespace tovak::outgoing
