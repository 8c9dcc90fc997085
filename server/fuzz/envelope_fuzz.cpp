// libFuzzer target for the request envelope and the JSON read from it: opening any body either
// fails or gives the payload that re-wraps with the body's own key into the same body, and the
// bounded JSON reader refuses rather than recursing without end.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "protocol/protocol.h"
#include "util/checked_input.h"

using namespace tovak;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const auto payload = protocol::open_request_envelope(body);
    if (payload) {
        std::array<std::uint8_t, protocol::kEnvelopeKeySize> key{};
        for (std::size_t i = 0; i < key.size(); ++i) key[i] = data[i];
        if (protocol::encode_body(*payload, key) != body) std::abort();
        if (auto json = util::parse_bounded_json(*payload, 64 * 1024, 8)) (void)json->dump();
    } else if (size >= protocol::kEnvelopeKeySize) {
        std::abort();
    }
    // Markers never survive defusing: in one piece, nor in a text written in two pieces.
    const std::size_t half = body.size() / 2;
    const std::string first = protocol::defuse_markers(body.substr(0, half));
    const std::string joined = first + protocol::defuse_markers_after(first, body.substr(half));
    for (const std::string_view marker :
         {protocol::kEndMarker, protocol::kHtmlMarker, protocol::kNoticeMarker}) {
        if (protocol::defuse_markers(body).find(marker) != std::string::npos) std::abort();
        if (joined.find(marker) != std::string::npos) std::abort();
    }
    return 0;
}
