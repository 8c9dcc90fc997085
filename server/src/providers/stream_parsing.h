#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/turn.h"

namespace tovak::providers {

inline constexpr std::string_view kThinkingTitle = "🤔 思考中";
inline constexpr std::string_view kThinkingDoneTitle = "✅ 思考完成";
inline constexpr std::string_view kThinkingStoppedTitle = "⚠️ 思考终止";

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
    std::vector<chat::ToolCall> calls() const;

  private:
    struct Entry {
        std::optional<std::int64_t> index;
        chat::ToolCall call;
    };
    std::vector<Entry> entries_;
};

// Turns reasoning and answer pieces into the reply text: reasoning (from a
// `reasoning_content` field or from <think>…</think> inside the content) goes into the fold
// "[fold:🤔 思考中]…[/fold]", retitled "✅ 思考完成" when the answer starts.
class ThinkingFolder {
  public:
    ThinkingFolder(chat::ReplyWriter& out, bool show_thinking);

    void reasoning(std::string_view piece);
    void content(std::string_view piece);
    // The stream ended normally: a fold still open is closed as finished.
    void finish();
    // The stream broke off: a fold still open is closed as stopped.
    void abort();

    bool wrote_answer() const { return wrote_answer_; }
    const std::string& answer() const { return answer_; }

  private:
    void open_fold();
    void close_fold(std::string_view title);
    void answer_text(std::string_view piece);

    chat::ReplyWriter& out_;
    bool show_thinking_;
    bool fold_open_ = false;
    std::size_t fold_title_at_ = 0;
    bool in_think_tag_ = false;
    bool wrote_answer_ = false;
    bool trim_answer_start_ = true;
    std::string tag_buffer_;  // a possible "<think>" / "</think>" split across chunks
    std::string answer_;
};

// Closes a thinking fold left open in a saved text (a cut-off reply) as stopped.
std::string close_open_thinking(std::string text);

// Removes thinking folds, for history sent back to the model.
std::string strip_thinking(std::string_view text);

}  // namespace tovak::providers
