// An Agent run on a real MCP server: server-everything over stdio behind the real client, a
// scripted tool-calling model. Read-only tools run at once, the one that is not waits for the
// confirm link, and the form that tool asks for is filled in through the reply's buttons.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "agents/kinds.h"
#include "agents_run_fixture.h"
#include "commands/families/mcp_family.h"
#include "mcp/mcp_config.h"
#include "mcp/mcp_service.h"
#include "support/mcp_servers.h"
#include "support/tool_provider.h"

namespace tovak::mcp {
namespace {

using json = nlohmann::json;
using testing::ToolProvider;

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Runs agent turns against a scripted model and a real MCP server process. The base fixture
// supplies the database, the model provider and the confirmation state; this class adds the MCP
// service and hands it to each turn.
class McpAgentE2eTest : public testing_support::AgentRunFixture {
  protected:
    void SetUp() override {
        // Skipping in SetUp also skips the test body, so a machine without the MCP servers reports
        // a skip and not a failure.
        if (auto missing = testing::mcp_servers_missing()) GTEST_SKIP() << *missing;
        StoredServer server{testing::everything_stdio(), false, {}};
        // The fingerprint is taken from the stored configuration itself, which marks this launch
        // as already confirmed. The service is told to reconfigure after the save, so that it sees
        // the new entry.
        server.confirmed_launch = launch_fingerprint(server.config);
        ASSERT_TRUE(McpStore(*db_).save(server));
        service_.reconfigure();
    }

    // The context is built anew for each turn, but it refers to the fixture's shared confirmations
    // and paused runs, which is how a later turn can resume an earlier one. The caller owns the
    // writer and can read partial output while the turn is still running.
    std::string agent_turn(const std::string& input, testing::CollectingWriter& out) {
        agents::KindContext ctx{services_,
                                std::chrono::system_clock::now(),
                                home() / ".config",
                                registry_,
                                confirmations_,
                                &paused_,
                                {}};
        ctx.mcp = &service_;
        ports::Turn turn;
        turn.input = input;
        turn.ctype = "4";
        agents::handle_agent_turn(turn, out, ctx);
        return out.text();
    }
    std::string agent_turn(const std::string& input) {
        testing::CollectingWriter out;
        return agent_turn(input, out);
    }

    // Declaration order is construction order: the host needs asks_, its client needs the host,
    // and the service needs them all. Reordering these would pass on objects that do not exist
    // yet.
    ServerAsks asks_;
    McpHost host_{server_requests(*db_, asks_, client_)};
    std::unique_ptr<ToolServers> client_of_host_ = client_of(host_);
    McpService service_{*db_, *client_of_host_, asks_, commands::mcp_root_rule(services_.places)};
};

TEST_F(McpAgentE2eTest, ListsAndCallsTheToolsWithTheirApprovals) {
    // The answer depends on the request number, counted from 1: three tool calls in turn, then the
    // closing text.
    provider_.set_script([&](const json&, int number) -> ToolProvider::Answer {
        switch (number) {
            case 1:
                return {"", {{"everything__echo", {{"message", "你好 MCP"}}}}};
            case 2:
                return {"", {{"everything__get-sum", {{"a", 2}, {"b", 40}}}}};
            case 3:
                return {"", {{"everything__trigger-elicitation-request", json::object()}}};
            default:
                return {"完成。", {}};
        }
    });
    const std::string paused = agent_turn("试试这些工具");
    const json first = provider_.requests().at(0);
    bool offered = false;
    for (const auto& tool : first["tools"])
        offered = offered || tool["function"]["name"] == "everything__get-tiny-image";
    EXPECT_TRUE(offered) << first["tools"].dump().substr(0, 2000);
    // A tool's result travels in the next model request, so index 1 holds the echo and index 2 the
    // sum, 2 + 40 = 42.
    EXPECT_EQ(testing::tool_result(provider_.requests().at(1), "call_1"), "Echo: 你好 MCP");
    EXPECT_TRUE(
        contains(testing::tool_result(provider_.requests().at(2), "call_1").value_or(""), "42"));
    EXPECT_TRUE(contains(paused, "等待确认")) << paused;
    // A fourth request would carry the third tool's result, so three means that tool has not run
    // yet.
    EXPECT_EQ(provider_.requests().size(), 3u) << "the run waits for the click";

    std::string link;
    for (const auto& payload : testing_support::link_payloads(paused, "submit")) {
        if (payload.starts_with("确认执行#")) link = payload;
    }
    ASSERT_FALSE(link.empty()) << paused;
    testing::CollectingWriter resumed;
    // The resumed run blocks until the form is answered, so it needs its own thread while this one
    // plays the user.
    std::thread run([&] { agent_turn(link, resumed); });
    ASSERT_TRUE(testing::eventually([&] { return contains(resumed.text(), "popup@"); },
                                    std::chrono::seconds(30)))
        << resumed.text();
    std::string fill_name;
    std::string submit;
    for (const auto& payload : testing_support::link_payloads(resumed.text(), "popup")) {
        const json form = json::parse(payload);
        // The fourth element of a popup payload is the text its button sends, and that text tells
        // the name field from the submit button.
        const std::string sends = form[3];
        if (contains(sends, "字段“name”")) fill_name = sends;
        if (contains(sends, " 提交")) submit = sends;
    }
    ASSERT_FALSE(fill_name.empty()) << resumed.text();
    // The button's text is a prefix; the typed value is appended to it and sent as an ordinary
    // turn.
    EXPECT_TRUE(contains(agent_turn(fill_name + "张三"), "已填写"));
    EXPECT_TRUE(contains(agent_turn(submit), "已提交"));
    // The run must be finished before its last request and its complete output are read.
    run.join();
    const auto result = testing::tool_result(provider_.requests().back(), "call_1").value_or("");
    EXPECT_TRUE(contains(result, "User provided the requested information")) << result;
    EXPECT_TRUE(contains(result, "张三")) << result;
    EXPECT_TRUE(contains(resumed.text(), "完成。")) << resumed.text();
}

}  // namespace
}  // namespace tovak::mcp
