// How the MCP client reads what servers send: tool results as bounded text with nothing live in
// it, and event streams however their bytes are split.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "mcp/ring_log.h"
#include "mcp/sse.h"
#include "mcp/tool_result.h"

namespace tovak::mcp {
namespace {

using nlohmann::json;

// One row of the table. The bound counts bytes, and a row leaves out the two flags when it expects
// false. There is no field for a cut, because each row is expected to come through whole.
struct ResultCase {
    const char* what;
    json result;
    std::size_t bound;
    std::string text;  // the whole text expected
    bool is_error = false;
    bool structured = false;
};

class ToolResultText : public ::testing::TestWithParam<ResultCase> {};

TEST_P(ToolResultText, ReadsEachKindOfContent) {
    const ResultCase& c = GetParam();
    const ToolResult result = read_tool_result(c.result, c.bound);
    EXPECT_EQ(result.text, c.text) << c.what;
    EXPECT_EQ(result.is_error, c.is_error) << c.what;
    EXPECT_EQ(result.structured.has_value(), c.structured) << c.what;
    // This holds even for the row whose structured JSON is larger than its bound of 10: its text
    // "ok" fits, so leaving out the JSON does not count as a cut.
    EXPECT_FALSE(result.cut) << c.what;
}

// The image row expects 8 bytes because its data is 12 base64 characters with one pad: 12 / 4 * 3
// - 1 = 8, the decoded size. The resource link row needs the raw string delimiter j, since its
// JSON contains a parenthesis followed by a quote, which would end a plain raw string early.
INSTANTIATE_TEST_SUITE_P(
    Results, ToolResultText,
    ::testing::Values(
        ResultCase{
            "text parts joined",
            json::parse(R"({"content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]})"),
            100, "a\n\nb"},
        ResultCase{"structured content alone becomes its JSON",
                   json::parse(R"({"content":[],"structuredContent":{"t":21.5}})"), 100,
                   R"({"t":21.5})", false, true},
        ResultCase{
            "structured content beside text is not repeated",
            json::parse(
                R"({"content":[{"type":"text","text":"21.5 度"}],"structuredContent":{"t":21.5}})"),
            100, "21.5 度", false, true},
        ResultCase{
            "an image is a note with type and size",
            json::parse(
                R"({"content":[{"type":"image","data":"iVBORw0KGgo=","mimeType":"image/png"}]})"),
            100, "[图片：image/png，8 字节]"},
        ResultCase{
            "a resource link is plain words, not Markdown",
            json::parse(
                R"j({"content":[{"type":"resource_link","uri":"javascript:alert(1)","name":"[点我](http://x)"}]})j"),
            200, "[资源链接：[点我](http://x)，地址 javascript:alert(1)]"},
        ResultCase{
            "an embedded text resource is its text",
            json::parse(
                R"({"content":[{"type":"resource","resource":{"uri":"file:///a","text":"内容"}}]})"),
            100, "内容"},
        ResultCase{"isError is kept",
                   json::parse(R"({"content":[{"type":"text","text":"失败"}],"isError":true})"),
                   100, "失败", true},
        ResultCase{"an unknown part is named, not dropped",
                   json::parse(R"({"content":[{"type":"video"}]})"), 100, "[未知内容类型：video]"},
        ResultCase{
            "structured content over the bound is not kept as JSON",
            json::parse(
                R"({"content":[{"type":"text","text":"ok"}],"structuredContent":{"long":"xxxxxxxxxxxxxxxxxxxx"}})"),
            10, "ok"}));

TEST(ToolResultBound, CutsAtTheBoundOnACharacterWithANoteAndCountsEverything) {
    // "字" is three bytes: a bound of 7 falls inside the third one.
    const json result = {
        {"content",
         {{{"type", "text"}, {"text", "字字字字"}}, {{"type", "text"}, {"text", "tail"}}}}};
    // Two characters take 6 bytes and a third would end at 9, so a bound of 7 has to fall back to
    // 6 to avoid leaving half a character.
    const ToolResult cut = read_tool_result(result, 7);
    EXPECT_TRUE(cut.cut);
    // The full size is counted past the cut: 12 bytes for the four characters, 2 for the blank
    // line that joins parts and 4 for "tail", 18 in all.
    EXPECT_EQ(cut.full_size, 12u + 2u + 4u);
    // Searching backwards from position 0 is a prefix test: the text must begin with exactly two
    // characters and then the gap before the note.
    EXPECT_EQ(cut.text.rfind("字字\n\n", 0), 0u) << cut.text;
    EXPECT_NE(cut.text.find("已截断"), std::string::npos);
    EXPECT_NE(cut.text.find("共 18 字节"), std::string::npos) << cut.text;
    EXPECT_EQ(cut.text.find("tail"), std::string::npos);
}

// Feeds the stream in slices of the given size and collects the events in order. The slice size
// must not be zero, or the loop would not advance. The reader belongs to the caller, who can ask
// it for the last id and retry time afterwards.
std::vector<SseEvent> read_in_pieces(const std::string& stream, std::size_t piece,
                                     SseReader& reader) {
    std::vector<SseEvent> events;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
        reader.feed(std::string_view(stream).substr(at, piece),
                    [&](const SseEvent& event) { events.push_back(event); });
    }
    return events;
}

TEST(SseReading, EventsSurviveAnySplitAndKeepIdNameDataAndRetry) {
    // The stream mixes the three line endings, CRLF, LF and a lone CR, and has one field with no
    // space after its colon. Its last block has a name but no data, so four blocks give three
    // events.
    const std::string stream =
        ": comment\r\nretry: 250\r\nid: 7\r\nevent: endpoint\r\ndata: /message?s=1\r\n\r\n"
        "data: {\"a\":\ndata: 1}\n\n"
        "id: 8\rdata:x\r\r"
        "event: nothing-without-data\n\n";
    // Pieces of one byte part each CR from its LF, which must still count as one line end. A piece
    // of 1000 is longer than the stream and delivers it in a single call.
    for (std::size_t piece : {1u, 2u, 5u, 1000u}) {
        SseReader reader(1024);
        const auto events = read_in_pieces(stream, piece, reader);
        ASSERT_EQ(events.size(), 3u) << "pieces of " << piece;
        EXPECT_EQ(events[0].name, "endpoint");
        EXPECT_EQ(events[0].data, "/message?s=1");
        EXPECT_EQ(events[0].id, "7");
        // With no event field the name falls back to "message"; "endpoint" from the event before
        // must not carry over.
        EXPECT_EQ(events[1].name, "message");
        EXPECT_EQ(events[1].data, "{\"a\":\n1}");
        EXPECT_EQ(events[2].data, "x");
        EXPECT_EQ(reader.last_event_id(), "8");
        EXPECT_EQ(reader.retry_ms(), 250);
    }
}

// The first event's 40 bytes exceed the bound of 16. Its second data line is short enough by
// itself but belongs to the same event, so it must be dropped too, up to the blank line.
TEST(SseReading, AnEventOverTheBoundIsDroppedAndTheNextStillArrives) {
    SseReader reader(16);
    const auto events = read_in_pieces(
        "data: " + std::string(40, 'z') + "\ndata: more\n\ndata: small\n\n", 3, reader);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].data, "small");
}

// The hundred lines come to 790 bytes for a bound of 64. The note with its prefix and newline
// takes 29, which leaves 35, room for at most four whole lines of 8 bytes.
TEST(ServerLog, KeepsTheNewestBytesWithinItsBoundFromALineStart) {
    RingLog log(64);
    for (int i = 0; i < 100; ++i) log.append("line " + std::to_string(i) + "\n");
    log.note("ended: exit status 1");
    const std::string text = log.text();
    EXPECT_LE(text.size(), 64u);
    EXPECT_EQ(text.rfind("line ", 0), 0u) << text;
    EXPECT_NE(text.find("[tovak] ended: exit status 1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("line 99\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace tovak::mcp
