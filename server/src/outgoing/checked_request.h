// Get/Post requests of the 工具 family: one bounded HTTP(S) request with the cookies, headers and
// certificate setting that earlier steps of the chain chose.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "ports/reply_writer.h"

namespace tovak::outgoing {

// Why a request's options were refused or the request failed, with what it concerns; the step that
// answers forms the user's text from it.
enum class RequestFaultCode {
    CookiesNotJson,
    CookieNameOrValueMissing,
    CookieCharacters,
    HeadersNotObject,
    HeaderCharacters,  // detail: the header's name
    NotWebAddress,     // the request's own address
    RedirectNotWebAddress,
    HostUnresolved,       // detail: the host
    LocalHost,            // detail: the host the request was made for
    RedirectToLocalHost,  // detail: the host a redirect led to
    AnswerTooBig,         // amount: the limit in bytes
    TookTooLong,          // amount: the limit in seconds
    Cancelled,
    Network,           // network: what the connection met
    TooManyRedirects,  // amount: the most redirects followed
};

struct RequestFault {
    RequestFaultCode code;
    std::string detail = {};
    std::size_t amount = 0;
    httplib::Error network = httplib::Error::Success;
};

struct RequestCookie {
    std::string name;
    std::string value;
    std::string domain;  // empty: any host
    std::string path;    // empty: any path
};

// What "设置Cookie", "设置请求头" and "关闭证书验证" leave for the following requests.
struct RequestOptions {
    std::vector<RequestCookie> cookies;
    std::vector<std::pair<std::string, std::string>> headers;
    bool verify_certificates = true;
};

// Reads a cookie step's JSON: one object with "Name" and "Value" (and optionally "Domain",
// "Path"), or a list of them; key case does not matter.
tl::expected<std::vector<RequestCookie>, RequestFault> parse_cookies(std::string_view json);
// Reads a header step's JSON: one object of header names and values.
tl::expected<std::vector<std::pair<std::string, std::string>>, RequestFault> parse_headers(
    std::string_view json);

// The options live in the chain's state as JSON text, so they pass between steps like any other
// per-chain setting.
RequestOptions read_request_options(const std::optional<std::string>& stored);
std::string write_request_options(const RequestOptions& options);

struct HttpUpload {
    std::string filename;
    std::string bytes;
};

struct HttpRequest {
    std::string method;  // "GET" or "POST"
    std::string url;
    std::optional<std::string> data;
    std::optional<HttpUpload> file;
};

struct HttpResponse {
    int status = 0;
    std::string content_type;
    std::string body;
};

struct HttpLimits {
    std::chrono::seconds connect{10};
    std::chrono::seconds idle{30};   // silence allowed while sending or receiving
    std::chrono::seconds total{60};  // the whole exchange
    std::size_t max_body = 10 * 1024 * 1024;
};

// Whether the URL is one this family can request (http or https with a host).
bool is_request_url(std::string_view url);

// The URL's host in lower case ("[::1]" keeps its brackets); nothing for a URL that is not one.
std::optional<std::string> request_host(std::string_view url);

// Whether the host is, or resolves to, an address of this machine or the local network
// (loopback, link-local, private ranges). A name that does not resolve is not.
bool is_private_network_host(std::string_view host);

// Which hosts of this machine or the local network a request may reach: only the host the
// request was made for, and only when the user asked for it; a redirect elsewhere is refused.
struct NetworkReach {
    bool local_network_allowed = true;
};

// Sends the request and reads the whole answer, within `limits`. Redirects are followed; every
// hop's host is resolved and checked against `reach` first, and the connection goes to the
// address that was checked. With `cancel_source`, cancelling that reply closes the connection.
tl::expected<HttpResponse, RequestFault> send_request(const HttpRequest& request,
                                                      const RequestOptions& options,
                                                      const HttpLimits& limits,
                                                      ports::ReplyWriter* cancel_source = nullptr,
                                                      NetworkReach reach = {});

}  // namespace tovak::outgoing
