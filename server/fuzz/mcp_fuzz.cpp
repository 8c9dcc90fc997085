// libFuzzer target for what an MCP server hands the client: an event stream cut into pieces
// anywhere, each event's data read as a message and, as a tools/call result, turned into bounded
// text; the same bytes also as server log output. The first byte sets the size of the pieces:
// the events come out the same whatever the pieces are, and the text keeps to its bound.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/ring_log.h"
#include "mcp/sse.h"
#include "mcp/tool_result.h"

using namespace tovak::mcp;

namespace {

constexpr std::size_t kDataBound = 2048;
constexpr std::size_t kResultBound = 300;
// The cut note's own length, beyond the bound.
constexpr std::size_t kNoteRoom = 120;

std::vector<std::string> read_events(std::string_view stream, std::size_t piece) {
    std::vector<std::string> events;
    SseReader reader(kDataBound);
    for (std::size_t at = 0; at < stream.size(); at += piece) {
        reader.feed(stream.substr(at, piece), [&](const SseEvent& event) {
            if (event.data.size() > kDataBound) std::abort();
            events.push_back(event.name + "\n" + event.id + "\n" + event.data);
        });
    }
    return events;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t piece = 1 + data[0] % 64;
    const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
    const auto events = read_events(stream, piece);
    if (read_events(stream, stream.size() + 1) != events) std::abort();
    for (const std::string& event : events) {
        const auto message = nlohmann::json::parse(
            event.substr(event.find('\n', event.find('\n') + 1) + 1), nullptr, false);
        if (message.is_discarded() || !message.is_object()) continue;
        const ToolResult result = read_tool_result(message, kResultBound);
        if (result.text.size() > kResultBound + kNoteRoom) std::abort();
        if (result.cut != (result.full_size > kResultBound)) std::abort();
    }
    RingLog log(256);
    log.append(stream);
    log.note(stream);
    if (log.text().size() > 256) std::abort();
    return 0;
}
