// The MCP client against the npm reference servers: server-everything over stdio, Streamable
// HTTP and the older HTTP+SSE transport, and server-filesystem with roots we give it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <nlohmann/json.hpp>

#include "mcp/mcp_host.h"
#include "support/mcp_servers.h"
#include "support/server_process.h"

namespace tovak::mcp {
namespace {

using nlohmann::json;
using testing::eventually;
using testing::EverythingOverHttp;
using namespace std::chrono_literals;

// Returns a pointer into `tools`, so the caller's vector has to outlive it and stay unchanged.
// Null means no tool has that name; with duplicates the first one in the list is taken.
const Tool* find_tool(const std::vector<Tool>& tools, const std::string& name) {
    const auto found = std::find_if(tools.begin(), tools.end(),
                                    [&](const Tool& tool) { return tool.name == name; });
    return found == tools.end() ? nullptr : &*found;
}

// Reads the state the host already holds instead of asking for the list again, so it can be polled
// with `eventually`. A server the host does not know gives false, because the empty state is
// tested before it is dereferenced.
bool lists(McpHost& host, const std::string& server, const std::string& tool) {
    const auto state = host.state(server);
    return state && find_tool(state->tools, tool) != nullptr;
}

// This has to be a macro: GTEST_SKIP returns from the function it is expanded in, so inside a
// helper function it would leave only the helper and the test would run on. Used in SetUp, it
// keeps the test body from running.
#define SKIP_WITHOUT_MCP_SERVERS() \
    if (const auto missing = testing::mcp_servers_missing()) GTEST_SKIP() << *missing

// The same checks over each transport server-everything speaks.
struct TransportCase {
    const char* name;
    const char* http_mode;  // empty: stdio
    Transport transport;
    // Joined to the HTTP server's address by `http_->url`; the stdio case does not read it.
    const char* path;
};

class EverythingServer : public ::testing::TestWithParam<TransportCase> {
  protected:
    // Builds the one host a test uses. A fatal failure or skip here means the test body does not
    // run, so the tests can take a configured host for granted.
    void SetUp() override {
        SKIP_WITHOUT_MCP_SERVERS();
        const TransportCase& c = GetParam();
        // The stdio configuration is the base for the HTTP cases too, so the server keeps the name
        // "everything" that the tests call it by.
        ServerConfig config = testing::everything_stdio();
        // Tests the first character: "" begins with the terminating zero, which is false and
        // leaves the stdio configuration as it is.
        if (*c.http_mode) {
            http_ = std::make_unique<EverythingOverHttp>(c.http_mode);
            ASSERT_TRUE(http_->listening());
            config.transport = c.transport;
            config.url = http_->url(c.path);
            // Without this the configuration would describe both a program to start and a URL to
            // connect to.
            config.command.clear();
            config.args.clear();
        }
        host_.configure({config});
    }

    // Calls a tool that is expected to succeed. On an error it records a failure with the server's
    // log and returns an empty string, so the caller's own comparison can still run without
    // touching a missing result.
    std::string call_text(const std::string& tool, const json& arguments) {
        auto result = host_.call_tool("everything", tool, arguments);
        EXPECT_TRUE(result.has_value())
            << tool << ": " << (result ? "" : result.error().detail) << "\n"
            << host_.log("everything");
        return result ? result->text : std::string();
    }

    // Answers a sampling request with the asking server's name followed by the text it asked, so a
    // test can tell from the answer that both arrived. It has to be declared before `host_`, whose
    // initializer reads it. The handler expects at least one message with text content.
    ServerRequests requests_{
        .sampling = [](const std::string& server,
                       const json& params) -> tl::expected<json, std::string> {
            const std::string asked = params["messages"][0]["content"]["text"];
            return json{{"role", "assistant"},
                        {"content", {{"type", "text"}, {"text", server + " 的回答：" + asked}}},
                        {"model", "scripted"}};
        },
        .elicitation = {}};
    // Null for stdio. Declared before `host_`, so the host is destroyed first, while the HTTP
    // server it talks to still exists.
    std::unique_ptr<EverythingOverHttp> http_;
    McpHost host_{requests_};
};

TEST_P(EverythingServer, ListsToolsWithAnnotationsAndCallsThem) {
    auto tools = host_.tools("everything");
    ASSERT_TRUE(tools.has_value()) << tools.error().detail << "\n" << host_.log("everything");
    const Tool* image = find_tool(*tools, "get-tiny-image");
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->annotations.read_only, true);
    EXPECT_EQ(image->annotations.destructive, false);
    // Fatal, because the next line dereferences the same lookup.
    ASSERT_NE(find_tool(*tools, "echo"), nullptr);
    EXPECT_EQ(find_tool(*tools, "echo")->input_schema["properties"].contains("message"), true);

    const auto state = host_.state("everything");
    EXPECT_EQ(state->status, Status::ready);
    // The test runs once for each transport case, and either of these two revisions is accepted
    // from them.
    EXPECT_TRUE(state->protocol_version == "2025-11-25" || state->protocol_version == "2025-06-18")
        << state->protocol_version;
    EXPECT_EQ(state->server_name, "mcp-servers/everything");

    EXPECT_EQ(call_text("echo", {{"message", "你好 MCP"}}), "Echo: 你好 MCP");
    // 2 + 40 = 42 is searched for as a substring, since the sentence around it is the server's own
    // wording.
    EXPECT_NE(call_text("get-sum", {{"a", 2}, {"b", 40}}).find("42"), std::string::npos);
    const std::string image_text = call_text("get-tiny-image", json::object());
    EXPECT_NE(image_text.find("Here's the image you requested:"), std::string::npos);
    // An image reaches the text as a placeholder that opens with its media type. The byte count
    // after the comma is left open here.
    EXPECT_NE(image_text.find("[图片：image/png，"), std::string::npos) << image_text;
    EXPECT_EQ(image_text.find("iVBORw0"), std::string::npos) << "no image data in the text";

    auto structured =
        host_.call_tool("everything", "get-structured-content", {{"location", "New York"}});
    ASSERT_TRUE(structured.has_value()) << structured.error().detail;
    // Structured content is held apart from the text and may be absent, so its presence is
    // asserted before it is read.
    ASSERT_TRUE(structured->structured.has_value());
    EXPECT_TRUE(structured->structured->contains("temperature")) << structured->structured->dump();
}

TEST_P(EverythingServer, ReportsProgressAndStopsACancelledCallWhileTheServerStaysUsable) {
    std::vector<Progress> steps;
    // Guards `steps` in case progress is reported from a thread other than the one making the
    // call.
    std::mutex steps_mutex;
    CallOptions watched{.on_progress = [&](const Progress& step) {
        std::lock_guard lock(steps_mutex);
        steps.push_back(step);
    }};
    auto done = host_.call_tool("everything", "trigger-long-running-operation",
                                {{"duration", 0.4}, {"steps", 2}}, watched);
    ASSERT_TRUE(done.has_value()) << done.error().detail;
    EXPECT_NE(done->text.find("completed"), std::string::npos);
    // Two steps were requested, so two reports are due, the last saying 2 of 2. The size is
    // asserted first because index 1 is read next.
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_EQ(steps[1].progress, 2);
    EXPECT_EQ(steps[1].total, 2);

    // Stopped after its first step of a hundred: the call returns without waiting the rest.
    CancelToken cancel;
    // Cancelling from inside the progress callback ties the cancellation to a call the server has
    // demonstrably begun, with no sleep to guess the moment.
    CallOptions stoppable{.cancel = &cancel,
                          .on_progress = [&](const Progress&) { cancel.cancel(); }};
    const auto started = std::chrono::steady_clock::now();
    auto stopped = host_.call_tool("everything", "trigger-long-running-operation",
                                   {{"duration", 100}, {"steps", 100}}, stoppable);
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error().code, McpErrorCode::cancelled);
    // Run to its end, the operation would take 100 seconds. Half of that separates a cancelled
    // call from one that was waited out and still leaves room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 50s);
    // A normal call on the same host shows that the cancellation ended one request and not the
    // connection.
    EXPECT_EQ(call_text("echo", {{"message", "after"}}), "Echo: after");
}

TEST_P(EverythingServer, ToolsRegisteredAfterStartAreListedAndSamplingGoesToTheCaller) {
    // server-everything registers its sampling tool only after initialization, then says so.
    ASSERT_TRUE(host_.tools("everything").has_value());
    // The list returned above may predate the late registration, so the host's state is polled
    // until the server's notice has led to a new list.
    EXPECT_TRUE(eventually([&] { return lists(host_, "everything", "trigger-sampling-request"); }))
        << host_.log("everything");
    // The server sends its sampling request while this call is still open, so the host has to
    // answer the server before the call can return. The two parts of the answer are looked for
    // separately because the tool puts its own text around them.
    const std::string answer = call_text("trigger-sampling-request", {{"prompt", "天气"}});
    EXPECT_NE(answer.find("everything 的回答："), std::string::npos) << answer;
    EXPECT_NE(answer.find("天气"), std::string::npos) << answer;
}

// The last case starts the server in its older mode but configures the newer transport, so the
// shared checks pass there only if the client changes over. The case names become test names,
// which googletest limits to letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Transports, EverythingServer,
    ::testing::Values(TransportCase{"stdio", "", Transport::stdio, ""},
                      TransportCase{"streamable_http", "streamableHttp", Transport::streamable_http,
                                    "/mcp"},
                      TransportCase{"sse", "sse", Transport::sse, "/sse"},
                      // A POST to an HTTP+SSE server is refused: the client falls back.
                      TransportCase{"streamable_http_falls_back_to_sse", "sse",
                                    Transport::streamable_http, "/sse"}),
    [](const auto& info) { return std::string(info.param.name); });

// The private variable is set in this process before the server starts, because a child process
// inherits its parent's environment by default. It is removed right after the call and before the
// assertions, so a failed assertion cannot leave it behind for later tests.
TEST(EverythingEnvironment, TheServerSeesOnlyPathHomeAndTheEnvironmentItWasGiven) {
    SKIP_WITHOUT_MCP_SERVERS();
    ::setenv("TOVAK_TEST_PRIVATE", "server secret", 1);
    ServerConfig config = testing::everything_stdio();
    config.env = {{"GIVEN_TO_SERVER", "值"}};
    McpHost host({});
    host.configure({config});
    auto result = host.call_tool("everything", "get-env", json::object());
    ::unsetenv("TOVAK_TEST_PRIVATE");
    ASSERT_TRUE(result.has_value()) << result.error().detail;
    // The tool returns its environment as JSON text. If it is not JSON, parse throws and
    // googletest reports the test as failed.
    const json env = json::parse(result->text);
    // `value` with a default turns a missing variable into an empty string, which fails the
    // comparison instead of throwing.
    EXPECT_EQ(env.value("GIVEN_TO_SERVER", ""), "值");
    EXPECT_FALSE(env.contains("TOVAK_TEST_PRIVATE"));
    EXPECT_TRUE(env.contains("PATH"));
}

TEST(FilesystemServer, WorksInTheRootsWeGiveAndReportsReadAndWriteAnnotations) {
    SKIP_WITHOUT_MCP_SERVERS();
    testing::TempDir temp;
    // The space and the non-ASCII letters make sure the folder survives being sent as a root and
    // compared again as a path.
    const auto root = temp.path() / "允许 的";
    std::filesystem::create_directories(root);
    ServerConfig config = testing::filesystem_stdio();
    config.roots = {root.string()};
    McpHost host({});
    host.configure({config});
    auto tools = host.tools("files");
    ASSERT_TRUE(tools.has_value()) << tools.error().detail << "\n" << host.log("files");
    ASSERT_NE(find_tool(*tools, "read_text_file"), nullptr);
    EXPECT_EQ(find_tool(*tools, "read_text_file")->annotations.read_only, true);
    ASSERT_NE(find_tool(*tools, "write_file"), nullptr);
    EXPECT_EQ(find_tool(*tools, "write_file")->annotations.read_only, false);
    EXPECT_EQ(find_tool(*tools, "write_file")->annotations.destructive, true);

    // The server asks for roots after it is initialized; it may take a moment to have them.
    const auto allowed = [&] {
        // A failed call counts as "not yet", so polling goes on. The host's state does not tell
        // which folders the server accepted, so the server itself is asked.
        auto listed = host.call_tool("files", "list_allowed_directories", json::object());
        return listed && listed->text.find(root.string()) != std::string::npos;
    };
    EXPECT_TRUE(eventually(allowed)) << host.log("files");
    const auto file = root / "便条.txt";
    auto wrote =
        host.call_tool("files", "write_file", {{"path", file.string()}, {"content", "第一行"}});
    ASSERT_TRUE(wrote.has_value()) << wrote.error().detail;
    auto read = host.call_tool("files", "read_text_file", {{"path", file.string()}});
    ASSERT_TRUE(read.has_value());
    EXPECT_NE(read->text.find("第一行"), std::string::npos) << read->text;

    auto outside = host.call_tool("files", "read_text_file",
                                  {{"path", (temp.path() / "outside.txt").string()}});
    // The call itself succeeds: a refusal by the tool comes back as a result with `is_error` set,
    // not as an McpError.
    ASSERT_TRUE(outside.has_value());
    EXPECT_TRUE(outside->is_error) << outside->text;
}

}  // namespace
}  // namespace tovak::mcp
