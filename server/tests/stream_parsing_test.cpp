/*
 * Follows a streamed model reply through its stages without a network: bytes become event payloads
 * in SseParser, parse_chunk turns a payload into a delta, ThinkingFolder writes reasoning and
 * content into a reply, and ToolCallJoiner assembles tool calls from pieces. Input is cut at
 * awkward places, because each stage has to carry unfinished data over to the next piece. Further
 * tests cover saved text whose fold was left open and provider errors that mean tools are refused.
 */
#include "providers/stream_parsing.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "providers/openai_client.h"
#include "providers/thinking_fold.h"
#include "support/fake_services.h"

namespace {

using namespace tovak::providers;

// One parser takes all the pieces, so a line cut between two feeds must be kept inside it. substr
// shortens the last piece at the end of the stream, and each payload is copied because the view
// owns nothing.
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
    // Mixes a comment line, an event name, LF and CRLF endings and an event of two data lines. The
    // comment and the name yield no payload, and the two data lines join with a newline, which
    // leaves four events.
    const std::string stream =
        ": keep-alive\n\ndata: {\"a\":1}\n\nevent: x\r\ndata: 你好\r\n\r\n"
        "data: line1\ndata: line2\n\ndata: [DONE]\n\n";
    const std::vector<std::string> expected = {"{\"a\":1}", "你好", "line1\nline2", "[DONE]"};
    // A piece of one byte splits CRLF pairs and the bytes of a Chinese character; 1000 is longer
    // than the stream and delivers it whole.
    for (std::size_t piece : {1u, 2u, 3u, 7u, 1000u}) {
        EXPECT_EQ(parse_in_pieces(stream, piece), expected) << "piece size " << piece;
    }
}

TEST(ParseChunk, ReadsContentReasoningUsageAndErrors) {
    auto d = parse_chunk(R"({"choices":[{"delta":{"content":"答","reasoning_content":"想"}}]})");
    EXPECT_EQ(d.content, "答");
    EXPECT_EQ(d.reasoning, "想");
    // Reasoning is accepted under either of two field names.
    d = parse_chunk(R"({"choices":[{"delta":{"reasoning":"r"}}]})");
    EXPECT_EQ(d.reasoning, "r");
    // The usage chunk has an empty choices list, so the total must be read without a first choice.
    d = parse_chunk(R"({"choices":[],"usage":{"total_tokens":99}})");
    EXPECT_EQ(d.total_tokens, 99);
    d = parse_chunk(R"({"error":{"message":"rate limited"}})");
    EXPECT_EQ(d.error, "rate limited");
    EXPECT_TRUE(parse_chunk("[DONE]").done);
    // A payload that is not JSON gives an empty delta and no error, so it is not taken for a
    // provider failure.
    d = parse_chunk("not json");
    EXPECT_TRUE(d.content.empty());
    EXPECT_FALSE(d.error);
    // A whole message in place of a delta is read as content too.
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
    // The tags are found even when cut, as in "<thi" and "nk>", and the line breaks around them
    // give way to the fold's own. A <think> after answer text has begun stays plain text. A
    // [/fold] inside the reasoning becomes [/ fold], or it would close the fold early. With show
    // false the reasoning is dropped from both sources, the field and the tags, and blank lines
    // before the answer go as well.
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
        tovak::testing::CollectingWriter out;
        // The folder remembers where it is in the reply, so each case needs a new one.
        ThinkingFolder folder(out, c.show);
        for (const auto& [kind, text] : c.pieces)
            kind == 'r' ? folder.reasoning(text) : folder.content(text);
        // Only finish() tells the folder that nothing more comes, which matters for a fold that no
        // answer text has closed.
        folder.finish();
        EXPECT_EQ(out.text(), c.expected) << c.name;
    }
}

TEST(ThinkingFolder, ShowsThinkingTitleWhileThinkingAndStoppedTitleOnAbort) {
    tovak::testing::CollectingWriter out;
    // Text already in the reply must survive when the title of the fold is rewritten later.
    out.append("前言\n");
    ThinkingFolder folder(out, true);
    folder.reasoning("想");
    EXPECT_EQ(out.text(), "前言\n[fold:🤔 思考中]\n想");
    // Aborting changes the title in place and closes the fold, so the reasoning shown so far is
    // kept.
    folder.abort();
    EXPECT_EQ(out.text(), "前言\n[fold:⚠️ 思考终止]\n想\n[/fold]\n\n");
}

TEST(SavedText, OpenThinkingIsClosedAndThinkingStripped) {
    // Saved text that breaks off while thinking gets the stopped title and a closing marker, here
    // with one newline after it where abort() writes two.
    EXPECT_EQ(close_open_thinking("[fold:🤔 思考中]\n想"),
              "[fold:⚠️ 思考终止]\n想\n[/fold]\n");
    const std::string closed = "[fold:✅ 思考完成]\n想\n[/fold]\n\n答";
    // Text whose fold is already closed comes back unchanged.
    EXPECT_EQ(close_open_thinking(closed), closed);
    EXPECT_EQ(strip_thinking(closed), "答");
    // Only folds with a thinking title are stripped; a fold with another title stays whole.
    EXPECT_EQ(strip_thinking("a[fold:其他]保留[/fold]b"), "a[fold:其他]保留[/fold]b");
    // An unclosed thinking fold is removed up to the end of the text.
    EXPECT_EQ(strip_thinking("[fold:🤔 思考中]\n未完"), "");
}

// Tool calls as the pieces of a stream: joined from every chunk's delta in order.
std::vector<tovak::ports::ToolCall> join(const std::vector<std::string>& chunks) {
    ToolCallJoiner joiner;
    for (const auto& chunk : chunks) {
        for (const auto& piece : parse_chunk(chunk).tool_calls) joiner.add(piece);
    }
    return joiner.calls();
}

// Wraps a list of call pieces as the delta of a single choice. The brace levels matter:
// nlohmann::json reads a list of pairs as an object, and the extra level around it makes choices
// an array.
std::string delta(const nlohmann::json& tool_calls) {
    return nlohmann::json{{"choices", {{{"index", 0}, {"delta", {{"tool_calls", tool_calls}}}}}}}
        .dump();
}

TEST(ToolCallJoiner, PiecesOfInterleavedCallsJoinByIndex) {
    // Two calls arrive in turns and the index sorts them. Call 0 joins {"path": and "~/a.txt"}
    // into its arguments, while call 1 joins write_ and text_file into its name and three pieces
    // into its arguments, the last cut between 文 and 档.
    const std::vector<std::string> chunks = {
        delta({{{"index", 0},
                {"id", "a"},
                {"type", "function"},
                {"function", {{"name", "read_file"}, {"arguments", ""}}}}}),
        delta({{{"index", 1},
                {"id", "b"},
                {"function", {{"name", "write_"}, {"arguments", "{\"pa"}}}}}),
        delta({{{"index", 0}, {"function", {{"arguments", "{\"path\":"}}}}}),
        delta({{{"index", 1}, {"function", {{"name", "text_file"}, {"arguments", "th\":\"文"}}}}}),
        delta({{{"index", 0}, {"function", {{"arguments", "\"~/a.txt\"}"}}}}}),
        delta({{{"index", 1}, {"function", {{"arguments", "档\"}"}}}}}),
    };
    const auto calls = join(chunks);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].id, "a");
    EXPECT_EQ(calls[0].name, "read_file");
    EXPECT_EQ(calls[0].arguments, R"({"path":"~/a.txt"})");
    EXPECT_EQ(calls[1].id, "b");
    EXPECT_EQ(calls[1].name, "write_text_file") << "a name may come in pieces too";
    EXPECT_EQ(calls[1].arguments, R"({"path":"文档"})");
}

TEST(ToolCallJoiner, ServersThatSendWholeCallsRepeatNamesOrParsedArguments) {
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        std::vector<std::pair<std::string, std::string>> calls;  // name, arguments
    };
    // Without an index, a piece with its own id and name starts a new call, and one with neither
    // continues the call before it. A repeated name is not appended, so f does not become ff.
    // Arguments sent as an object are turned into JSON text. A call that never gets a name is left
    // out, and a tool_calls value that is not a list gives no pieces.
    const Case cases[] = {
        {"whole calls without an index",
         {delta({{{"id", "x"}, {"function", {{"name", "f"}, {"arguments", "{}"}}}}}),
          delta({{{"id", "y"}, {"function", {{"name", "g"}, {"arguments", "{\"a\":1}"}}}}})},
         {{"f", "{}"}, {"g", R"({"a":1})"}}},
        {"arguments continued without index, id or name",
         {delta({{{"id", "x"}, {"function", {{"name", "f"}, {"arguments", "{\"a\""}}}}}),
          delta({{{"function", {{"arguments", ":2}"}}}}})},
         {{"f", R"({"a":2})"}}},
        {"the name repeated in every piece",
         {delta(
              {{{"index", 0}, {"id", "x"}, {"function", {{"name", "f"}, {"arguments", "{\"a"}}}}}),
          delta({{{"index", 0}, {"function", {{"name", "f"}, {"arguments", "\":3}"}}}}})},
         {{"f", R"({"a":3})"}}},
        {"arguments already parsed",
         {delta({{{"index", 0},
                  {"id", "x"},
                  {"function", {{"name", "f"}, {"arguments", {{"a", 4}}}}}}})},
         {{"f", R"({"a":4})"}}},
        {"a piece without any name is dropped",
         {delta({{{"index", 3}, {"function", {{"arguments", "{}"}}}}}), "not json",
          nlohmann::json{{"choices", {{{"delta", {{"tool_calls", "not a list"}}}}}}}.dump()},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto calls = join(c.chunks);
        // The sizes must agree before the loop indexes both lists; a mismatch ends the test, and
        // the trace names the case.
        ASSERT_EQ(calls.size(), c.calls.size());
        for (std::size_t i = 0; i < calls.size(); ++i) {
            EXPECT_EQ(calls[i].name, c.calls[i].first);
            EXPECT_EQ(calls[i].arguments, c.calls[i].second);
        }
    }
}

TEST(ToolCallJoiner, TextBesideCallsAndTheFinishReasonStillArrive) {
    // One chunk carries text, a call and the finish reason together, and none of them may hide
    // another.
    const auto chunk = parse_chunk(
        R"({"choices":[{"index":0,"delta":{"content":"好的","tool_calls":[{"index":0,"id":"c","function":{"name":"f","arguments":""}}]},"finish_reason":"tool_calls"}]})");
    EXPECT_EQ(chunk.content, "好的");
    ASSERT_EQ(chunk.tool_calls.size(), 1u);
    EXPECT_EQ(chunk.tool_calls[0].index, 0);
    EXPECT_TRUE(chunk.finished);
}

TEST(RefusesTools, OnlyRefusalsThatNameToolsCount) {
    struct Case {
        int status;
        const char* body;
        bool refuses;
    };
    // Status and wording both count. The 401 and 500 bodies mention tools but report other
    // failures, and the 400 about context length has a fitting status but the wrong subject.
    // "Function Calling" counts without the word tool.
    const Case cases[] = {
        {400, R"({"error":{"message":"Unrecognized request argument supplied: tools"}})", true},
        {422, R"({"detail":"extra field 'tools' not permitted"})", true},
        {400, R"({"error":{"message":"This model does not support Function Calling"}})", true},
        {404, R"({"error":{"message":"tool use is not supported for this model"}})", true},
        {400, R"({"error":{"message":"context length exceeded"}})", false},
        {401, R"({"error":{"message":"invalid key for tools"}})", false},
        {500, R"({"error":{"message":"tool server crashed"}})", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(refuses_tools(c.status, c.body), c.refuses) << c.status << " " << c.body;
    }
}

}  // namespace
