#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ports/model_client.h"

namespace tovak::providers {

// Splits a server-sent event stream into the data of each event, across arbitrary chunk
// boundaries (LF or CRLF line ends; several "data:" lines of one event are joined by "\n").
class SseParser {
  public:
    void feed(std::string_view bytes, const std::function<void(std::string_view data)>& on_event);

  private:
    void line(std::string_view text, const std::function<void(std::string_view)>& on_event);

    std::string pending_;
    std::string data_;
    bool has_data_ = false;
};

// A piece of a tool call as a stream sends it: the first piece of a call usually carries its
// id and name, the following ones more of the arguments' text. Pieces of one call share an
// index; a provider that sends whole calls may leave the index out.
struct ToolCallPiece {
    std::optional<std::int64_t> index;
    std::string id;
    std::string name;
    std::string arguments;
};

// One "chat.completion.chunk" reduced to what the reply needs.
struct ChunkDelta {
    std::string content;
    std::vector<ToolCallPiece> tool_calls;
    std::string reasoning;
    std::optional<std::int64_t> total_tokens;
    std::optional<std::string> error;  // an error object sent inside the stream
    bool done = false;                 // "[DONE]"
    bool finished = false;             // the choice carries a finish_reason
};

ChunkDelta parse_chunk(std::string_view data);

// Joins the tool call pieces of one answer into whole calls, in the order they began.
class ToolCallJoiner {
  public:
    void add(const ToolCallPiece& piece);
    std::vector<ports::ToolCall> calls() const;

  private:
    struct Entry {
        std::optional<std::int64_t> index;
        ports::ToolCall call;
    };
    std::vector<Entry> entries_;
};

}  // namespace tovak::providers
