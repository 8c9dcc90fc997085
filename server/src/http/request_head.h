#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tovak::http {

// The request line and headers of one HTTP/1.1 request, before its body.
struct RequestHead {
    std::string method;
    std::string target;  // as sent: path and query
    std::string path;    // percent-decoded path without the query
    std::map<std::string, std::string, std::less<>> headers;  // names in lower case
    std::size_t content_length = 0;
    bool keep_alive = true;
    bool expects_continue = false;
};

enum class HeadStatus {
    Incomplete,  // the blank line that ends the head has not arrived yet
    Complete,
    Malformed,   // 400
    TooLarge,    // 431: the head is longer than allowed
    Unsupported  // 501: e.g. a chunked body, which no client of ours sends
};

struct HeadParse {
    HeadStatus status = HeadStatus::Incomplete;
    RequestHead head;
    std::size_t head_size = 0;  // bytes of the head, blank line included, when Complete
};

inline constexpr std::size_t kMaxHeadBytes = 16 * 1024;
inline constexpr std::size_t kMaxHeaderCount = 64;

// Parses the head at the start of `buffer`, which may hold the start of the body (or of a
// next request) after it.
HeadParse parse_request_head(std::string_view buffer, std::size_t max_head_bytes = kMaxHeadBytes);

// %XX escapes only: in a URL "+" is a plus (form encoding would read it as a blank, which broke
// file names like "a+b.png"). A malformed escape stays as it is.
std::string percent_decode(std::string_view text);

// The query of a request target, percent-decoded; the first value of a repeated name wins.
void parse_query(std::string_view target, std::map<std::string, std::string, std::less<>>& query);

}  // namespace tovak::http
