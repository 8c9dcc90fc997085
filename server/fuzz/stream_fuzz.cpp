// libFuzzer target for the model stream reader: server-sent events cut into pieces anywhere,
// each event read as a chat.completion.chunk, and the streamed tool_calls joined into calls, as
// the provider client does. The first byte sets the size of the pieces: the events and the calls
// come out the same whatever the pieces are.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "providers/stream_parsing.h"

using namespace tovak::providers;

namespace {

struct Read {
    std::vector<std::string> events;
    std::vector<tovak::ports::ToolCall> calls;
};

// Reads the stream as the client does: it stops at "[DONE]" or at an error in the stream.
Read read_stream(std::string_view stream, std::size_t piece) {
    Read read;
    SseParser parser;
    ToolCallJoiner joiner;
    bool ended = false;
    for (std::size_t at = 0; at < stream.size() && !ended; at += piece) {
        parser.feed(stream.substr(at, piece), [&](std::string_view data) {
            if (ended) return;
            read.events.emplace_back(data);
            const ChunkDelta delta = parse_chunk(data);
            if (delta.error) {
                if (delta.error->empty()) std::abort();
                ended = true;
                return;
            }
            for (const auto& call : delta.tool_calls) joiner.add(call);
            if (delta.done) ended = true;
        });
    }
    read.calls = joiner.calls();
    for (const auto& call : read.calls) {
        if (call.name.empty()) std::abort();
    }
    return read;
}

bool same_calls(const std::vector<tovak::ports::ToolCall>& a,
                const std::vector<tovak::ports::ToolCall>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].id != b[i].id || a[i].name != b[i].name || a[i].arguments != b[i].arguments)
            return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t piece = 1 + data[0] % 64;
    const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
    const Read whole = read_stream(stream, stream.size() + 1);
    const Read pieces = read_stream(stream, piece);
    if (whole.events != pieces.events || !same_calls(whole.calls, pieces.calls)) std::abort();
    return 0;
}
