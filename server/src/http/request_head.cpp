/*
 * Parses the raw bytes of an HTTP/1.x request head and decodes query strings. The head parser
 * works on the whole buffer and keeps no state between calls, so an incomplete head can be tried
 * again from its start once more bytes have arrived. It finds the blank line first, then checks
 * the request line, then takes the header lines one by one, and the first fault ends the parse
 * with a status. Query parsing is a separate step that takes a raw, still encoded target.
 */
#include "http/request_head.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace tovak::http {
namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Empty text is no token, so an empty method or header name is refused. A space is none either,
// which rules out "Name : x" and continuation lines that begin with a blank.
bool is_token(std::string_view text) {
    if (text.empty()) return false;
    return std::all_of(text.begin(), text.end(), [](unsigned char c) {
        return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) !=
                                      std::string_view::npos;
    });
}

// Header values may not carry control characters other than a tab.
bool is_field_value(std::string_view text) {
    return std::none_of(text.begin(), text.end(),
                        [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; });
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Accepts decimal digits only and must consume the whole text: "12a" stops after two characters
// and is refused, as are signs, empty text and values that overflow size_t.
std::optional<std::size_t> parse_size(std::string_view text) {
    std::size_t value = 0;
    if (text.empty()) return std::nullopt;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

HeadParse failed(HeadStatus status) {
    HeadParse out;
    out.status = status;
    return out;
}

}  // namespace

// Decodes in a single pass, so "%2541" becomes "%41" and not "A". Broken or cut-off escapes are
// copied unchanged, and '+' stays a plus.
std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie inside the text: "%41" has size 3 and passes at i = 0, giving 4 *
        // 16 + 1 = 65, 'A'; "%4" is copied as it stands.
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
        // Decoding comes after splitting, so "%26" or "%3D" inside a value can't act as a
        // separator. emplace keeps an existing entry: "a=1&a=2" leaves a = "1".
        query.emplace(percent_decode(name), percent_decode(value));
    }
}

HeadParse parse_request_head(std::string_view buffer, std::size_t max_head_bytes) {
    const std::size_t end = buffer.find("\r\n\r\n");
    if (end == std::string_view::npos) {
        // Without a blank line, a buffer of exactly max_head_bytes still counts as incomplete; one
        // byte more is too large, which bounds how much a caller has to collect.
        return failed(buffer.size() > max_head_bytes ? HeadStatus::TooLarge
                                                     : HeadStatus::Incomplete);
    }
    if (end + 4 > max_head_bytes) return failed(HeadStatus::TooLarge);

    HeadParse out;
    // Counts the blank line too, so it is the offset of the first byte after the head.
    out.head_size = end + 4;
    RequestHead& head = out.head;
    // Keeps the CRLF of the last line, so next_line finds an end for every line; without it, eol +
    // 2 would wrap around on the last one.
    std::string_view lines = buffer.substr(0, end + 2);

    auto next_line = [&lines]() {
        const std::size_t eol = lines.find("\r\n");
        const std::string_view line = lines.substr(0, eol);
        lines.remove_prefix(eol + 2);
        return line;
    };

    // Request line: METHOD SP target SP HTTP/1.x
    const std::string_view request_line = next_line();
    const std::size_t first_space = request_line.find(' ');
    const std::size_t last_space = request_line.rfind(' ');
    // Equal positions mean a single space, so the target or the version is absent.
    if (first_space == std::string_view::npos || last_space == first_space)
        return failed(HeadStatus::Malformed);
    const std::string_view method = request_line.substr(0, first_space);
    const std::string_view target =
        request_line.substr(first_space + 1, last_space - first_space - 1);
    const std::string_view version = request_line.substr(last_space + 1);
    // Since the target runs from the first space to the last, extra spaces end up inside it and
    // are refused here.
    if (!is_token(method) || target.empty() || target.front() != '/' ||
        target.find_first_of(" \t") != std::string_view::npos || !is_field_value(target))
        return failed(HeadStatus::Malformed);
    if (version != "HTTP/1.1" && version != "HTTP/1.0") return failed(HeadStatus::Malformed);
    head.method = std::string(method);
    head.target = std::string(target);
    // Cut before decoding, so an encoded '?' stays in the path: "/a%3Fb?x=1" gives "/a?b".
    head.path = percent_decode(target.substr(0, target.find_first_of("?#")));
    // The default for the version; a Connection header below may override it.
    head.keep_alive = version == "HTTP/1.1";

    bool has_length = false;
    while (!lines.empty()) {
        const std::string_view line = next_line();
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) return failed(HeadStatus::Malformed);
        const std::string_view name = line.substr(0, colon);
        const std::string_view value = trim(line.substr(colon + 1));
        if (!is_token(name) || !is_field_value(value)) return failed(HeadStatus::Malformed);
        // Tested before the insert, so the map never grows beyond kMaxHeaderCount entries.
        if (head.headers.size() >= kMaxHeaderCount) return failed(HeadStatus::TooLarge);
        const std::string key = lower(name);
        if (key == "content-length") {
            const auto length = parse_size(value);
            // Two different lengths would let a proxy and us disagree on where a body ends.
            if (!length || (has_length && *length != head.content_length))
                return failed(HeadStatus::Malformed);
            head.content_length = *length;
            has_length = true;
        } else if (key == "transfer-encoding") {
            // Body length is taken from Content-Length alone, so a request framed any other way is
            // refused.
            return failed(HeadStatus::Unsupported);
        } else if (key == "connection") {
            const std::string token = lower(value);
            if (token == "close") head.keep_alive = false;
            if (token == "keep-alive") head.keep_alive = true;
        } else if (key == "expect") {
            if (lower(value) != "100-continue") return failed(HeadStatus::Unsupported);
            head.expects_continue = true;
        }
        // Stored under the lowercase name, so lookups must use lowercase too.
        head.headers.emplace(key, std::string(value));
    }
    out.status = HeadStatus::Complete;
    return out;
}

}  // namespace tovak::http
