#include "providers/stream_parsing.h"

#include <gtest/gtest.h>

namespace {

using namespace tovak::providers;

class TextWriter : public tovak::chat::ReplyWriter {
  public:
    void append(std::string_view piece) override { text_.append(piece); }
    void replace(std::string full_text) override { text_ = std::move(full_text); }
    std::string text() const override { return text_; }
    void set_html(std::string_view, std::string_view, std::string_view) override {}
    bool cancelled() const override { return false; }
    void set_cancel_hook(std::function<void()>) override {}
    void exclude_from_history() override {}

  private:
    std::string text_;
};

std::vector<std::string> parse_in_pieces(const std::string& stream, std::size_t piece) {
    SseParser parser;
    std::vector<std::string> events;
    for (std::size_t i = 0; i < stream.size(); i += piece) {
        parser.feed(std::string_view(stream).substr(i, piece),
                    [&](std::string_view data) { events.emplace_back(data); });
    }
    return events;
}

TEST(SseParser, EventsSurviveAnyChunkBoundary) {
    const std::string stream =
        ": keep-alive\n\ndata: {\"a\":1}\n\nevent: x\r\ndata: 你好\r\n\r\n"
        "data: line1\ndata: line2\n\ndata: [DONE]\n\n";
    const std::vector<std::string> expected = {"{\"a\":1}", "你好", "line1\nline2", "[DONE]"};
    for (std::size_t piece : {1u, 2u, 3u, 7u, 1000u}) {
        EXPECT_EQ(parse_in_pieces(stream, piece), expected) << "piece size " << piece;
    }
}

TEST(ParseChunk, ReadsContentReasoningUsageAndErrors) {
    auto d = parse_chunk(R"({"choices":[{"delta":{"content":"答","reasoning_content":"想"}}]})");
    EXPECT_EQ(d.content, "答");
    EXPECT_EQ(d.reasoning, "想");
    d = parse_chunk(R"({"choices":[{"delta":{"reasoning":"r"}}]})");
    EXPECT_EQ(d.reasoning, "r");
    d = parse_chunk(R"({"choices":[],"usage":{"total_tokens":99}})");
    EXPECT_EQ(d.total_tokens, 99);
    d = parse_chunk(R"({"error":{"message":"rate limited"}})");
    EXPECT_EQ(d.error, "rate limited");
    EXPECT_TRUE(parse_chunk("[DONE]").done);
    d = parse_chunk("not json");
    EXPECT_TRUE(d.content.empty());
    EXPECT_FALSE(d.error);
    d = parse_chunk(R"({"choices":[{"message":{"content":"whole"}}]})");
    EXPECT_EQ(d.content, "whole");
}

struct FoldCase {
    const char* name;
    std::vector<std::pair<char, std::string>> pieces;  // 'r' reasoning, 'c' content
    bool show;
    std::string expected;
};

TEST(ThinkingFolder, FoldsReasoningAndRetitlesIt) {
    const std::vector<FoldCase> cases = {
        {"reasoning field",
         {{'r', "想"}, {'r', "一想"}, {'c', "答"}, {'c', "案"}},
         true,
         "[fold:✅ 思考完成]\n想一想\n[/fold]\n\n答案"},
        {"think tags split",
         {{'c', "<thi"}, {'c', "nk>\n想</th"}, {'c', "ink>\n\n答"}},
         true,
         "[fold:✅ 思考完成]\n想\n[/fold]\n\n答"},
        {"thinking hidden", {{'r', "想"}, {'c', "<think>嗯</think>答"}}, false, "答"},
        {"no reasoning", {{'c', "\n\n直接"}, {'c', "回答"}}, true, "直接回答"},
        {"tag inside the answer stays", {{'c', "用 <think> 标签"}}, true, "用 <think> 标签"},
        {"only reasoning", {{'r', "想完了"}}, true, "[fold:✅ 思考完成]\n想完了\n[/fold]\n\n"},
        {"fold markers in reasoning",
         {{'r', "a[/fold]b"}, {'c', "x"}},
         true,
         "[fold:✅ 思考完成]\na[/ fold]b\n[/fold]\n\nx"},
        {"lone < at the end", {{'c', "a <"}}, true, "a <"},
    };
    for (const FoldCase& c : cases) {
        TextWriter out;
        ThinkingFolder folder(out, c.show);
        for (const auto& [kind, text] : c.pieces)
            kind == 'r' ? folder.reasoning(text) : folder.content(text);
        folder.finish();
        EXPECT_EQ(out.text(), c.expected) << c.name;
    }
}

TEST(ThinkingFolder, ShowsThinkingTitleWhileThinkingAndStoppedTitleOnAbort) {
    TextWriter out;
    out.append("前言\n");
    ThinkingFolder folder(out, true);
    folder.reasoning("想");
    EXPECT_EQ(out.text(), "前言\n[fold:🤔 思考中]\n想");
    folder.abort();
    EXPECT_EQ(out.text(), "前言\n[fold:⚠️ 思考终止]\n想\n[/fold]\n\n");
}

TEST(SavedText, OpenThinkingIsClosedAndThinkingStripped) {
    EXPECT_EQ(close_open_thinking("[fold:🤔 思考中]\n想"),
              "[fold:⚠️ 思考终止]\n想\n[/fold]\n");
    const std::string closed = "[fold:✅ 思考完成]\n想\n[/fold]\n\n答";
    EXPECT_EQ(close_open_thinking(closed), closed);
    EXPECT_EQ(strip_thinking(closed), "答");
    EXPECT_EQ(strip_thinking("a[fold:其他]保留[/fold]b"), "a[fold:其他]保留[/fold]b");
    EXPECT_EQ(strip_thinking("[fold:🤔 思考中]\n未完"), "");
}

}  // namespace
