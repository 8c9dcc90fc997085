// libFuzzer target for the HTTP request head parser and the query decoder: whatever arrives on
// a connection, parsing ends in one of its outcomes and a complete head stays within its limits.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "http/request_head.h"

using namespace tovak::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const HeadParse parsed = parse_request_head(input);
    if (parsed.status == HeadStatus::Complete) {
        if (parsed.head_size > input.size() || parsed.head_size > kMaxHeadBytes) std::abort();
        if (input.substr(parsed.head_size - 4, 4) != "\r\n\r\n") std::abort();
        if (parsed.head.target.empty() || parsed.head.target.front() != '/') std::abort();
        if (parsed.head.headers.size() > kMaxHeaderCount) std::abort();
        std::map<std::string, std::string, std::less<>> query;
        parse_query(parsed.head.target, query);
        for (const auto& [name, value] : query) {
            if (name.size() > parsed.head.target.size()) std::abort();
        }
    } else if (parsed.status == HeadStatus::Incomplete && input.size() > kMaxHeadBytes) {
        std::abort();  // an endless head must be refused, not waited for
    }
    // Decoding never grows a text.
    if (percent_decode(input).size() > input.size()) std::abort();
    return 0;
}
