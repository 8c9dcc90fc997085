// The thinking fold: a model's reasoning shown in the reply as "[fold:title]…[/fold]", which
// the page draws as a folded block. Written while a stream arrives, closed or removed later.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "ports/reply_writer.h"

namespace tovak::providers {

inline constexpr std::string_view kThinkingTitle = "🤔 思考中";
inline constexpr std::string_view kThinkingDoneTitle = "✅ 思考完成";
inline constexpr std::string_view kThinkingStoppedTitle = "⚠️ 思考终止";

// Turns reasoning and answer pieces into the reply text: reasoning (from a
// `reasoning_content` field or from <think>…</think> inside the content) goes into the fold
// "[fold:🤔 思考中]…[/fold]", retitled "✅ 思考完成" when the answer starts.
class ThinkingFolder {
  public:
    ThinkingFolder(ports::ReplyWriter& out, bool show_thinking);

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

    ports::ReplyWriter& out_;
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
