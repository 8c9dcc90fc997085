// The MCP client against a fake server that misbehaves in chosen ways: each fault ends in an
// error value (or a bounded result), and a healthy server configured beside it keeps working.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "mcp/mcp_host.h"
#include "support/mcp_servers.h"

namespace tovak::mcp {
namespace {

using nlohmann::json;
using testing::eventually;
using testing::fake_server;
using namespace std::chrono_literals;

// Expanded directly in a test body, where the return inside GTEST_SKIP ends the test. It asks the
// same helper as the tests against the reference servers.
#define SKIP_WITHOUT_NODE() \
    if (const auto missing = testing::mcp_servers_missing()) GTEST_SKIP() << *missing

// The wait doubles from 10 ms: the two restarts come after 10 ms and 20 ms, so the 40 ms ceiling
// is not reached. The short waits keep the crash cases quick, and the small log bound, 16384
// bytes, is one that a flooding server can exceed.
constexpr HostOptions kQuickRestarts{
    .restart_attempts = 2, .first_backoff = 10ms, .max_backoff = 40ms, .log_bound = 16 * 1024};

// Log lines may arrive after the call that caused them has returned, so callers often wrap this in
// `eventually`.
bool log_has(McpHost& host, const std::string& server, const std::string& text) {
    return host.log(server).find(text) != std::string::npos;
}

// Gives a readable text for either outcome, so it can be streamed into an assertion without first
// knowing which one holds; `error()` may not be read on a success.
std::string error_of(const tl::expected<ToolResult, McpError>& result) {
    return result ? "no error: " + result->text : result.error().detail;
}

struct FaultCase {
    const char* name;
    // Command-line switches handed to the fake server; an empty list makes it behave normally
    // until a tool provokes the fault.
    std::vector<std::string> flags;
    // Drives the faulty server "bad" (the healthy "good" runs beside it).
    std::function<void(McpHost& host)> check;
    // Left out by most rows, which gives a host that has no handler for sampling or elicitation.
    ServerRequests requests = {};
};

class FaultyServer : public ::testing::TestWithParam<FaultCase> {};

TEST_P(FaultyServer, EndsInAnErrorValueAndLeavesTheOtherServerWorking) {
    SKIP_WITHOUT_NODE();
    const FaultCase& c = GetParam();
    McpHost host(c.requests, kQuickRestarts);
    ServerConfig bad = fake_server("bad", c.flags);
    // Applies to the faulty server alone and sets how long the unanswered cases take. The row for
    // a server that never answers expects this value back as "3000 ms".
    bad.request_timeout = 3s;
    // Both servers are configured in one call, so the healthy one is already part of the host
    // while its neighbour fails.
    host.configure({bad, fake_server("good", {"--label=good"})});
    // An ASSERT that fails inside the check returns from the lambda, not from this test, so the
    // healthy server is examined even then.
    c.check(host);
    auto echoed = host.call_tool("good", "echo", {{"text", "still here"}});
    ASSERT_TRUE(echoed.has_value()) << echoed.error().detail;
    // The fake's echo puts its label before the text. Rows that give no label see "fake" there
    // instead.
    EXPECT_EQ(echoed->text, "good: still here");
    EXPECT_EQ(host.state("good")->status, Status::ready);
}

// Each row gives a test name, the switches, the check and, if needed, the handlers for requests
// from the server. A check has to leave the host usable, since the healthy server is called on it
// afterwards.
const FaultCase kFaults[] = {
    {"crash_at_start",
     {"--crash-at-start"},
     [](McpHost& host) {
         auto tools = host.tools("bad");
         ASSERT_FALSE(tools.has_value());
         // The process exits before it has answered, so the first request fails with the exit
         // status and does not wait for the 3 second timeout.
         EXPECT_EQ(tools.error().code, McpErrorCode::connection_lost);
         EXPECT_EQ(tools.error().detail, "exit status 3");
         // Restarted with backoff up to the bound, then left failed with the error and the log.
         EXPECT_TRUE(eventually([&] {
             // The conditions are polled together because the state and the log lines may change
             // at different moments.
             const auto state = host.state("bad");
             // `find` and `rfind` differ only if the text occurs at least twice, which shows that
             // the program was started again. The 20 ms message belongs to the second and last
             // restart.
             return state->status == Status::failed && state->restarts == 2 &&
                    log_has(host, "bad", "restarting in 20 ms") &&
                    host.log("bad").find("failing at start") !=
                        host.log("bad").rfind("failing at start");
         })) << host.log("bad");
         // The last error stays readable after the host has given up.
         EXPECT_EQ(host.state("bad")->error->detail, "exit status 3");
     }},
    {"crash_mid_call",
     {},
     [](McpHost& host) {
         auto crashed = host.call_tool("bad", "crash", json::object());
         // The exit is noticed while the call is open, so the caller gets the lost connection and
         // the status instead of a timeout.
         ASSERT_FALSE(crashed.has_value());
         EXPECT_EQ(crashed.error().code, McpErrorCode::connection_lost);
         EXPECT_EQ(crashed.error().detail, "exit status 5");
         EXPECT_TRUE(eventually([&] {
             const auto state = host.state("bad");
             // Polling reads the state and makes no call, so the server has to come back without
             // being asked for. One restart is enough here, because this program fails only when
             // told to.
             return state->status == Status::ready && state->restarts == 1;
         })) << host.log("bad");
         auto again = host.call_tool("bad", "echo", {{"text", "back"}});
         ASSERT_TRUE(again.has_value()) << again.error().detail;
         EXPECT_EQ(again->text, "fake: back");
     }},
    {"garbage_on_stdout",
     {"--garbage", "--flood=20000"},
     [](McpHost& host) {
         auto echoed = host.call_tool("bad", "echo", {{"text", "through"}});
         ASSERT_TRUE(echoed.has_value()) << echoed.error().detail;
         EXPECT_EQ(echoed->text, "fake: through");
         // The flood counts from 0, so 19999 is its last line. Finding it while the log is within
         // its bound shows that older text is dropped and the newest is kept: 20000 lines of at
         // least 14 characters make more than 280000.
         EXPECT_TRUE(log_has(host, "bad", "garbage line 19999"));
         EXPECT_LE(host.log("bad").size(), kQuickRestarts.log_bound);
     }},
    {"never_answers",
     {"--never-answer"},
     [](McpHost& host) {
         auto tools = host.tools("bad");
         ASSERT_FALSE(tools.has_value());
         // The process is alive but silent, so this is a timeout and not a lost connection. The
         // detail gives the configured limit in milliseconds.
         EXPECT_EQ(tools.error().code, McpErrorCode::timed_out);
         EXPECT_EQ(tools.error().detail, "3000 ms");
     }},
    {"a_call_that_never_ends",
     {},
     [](McpHost& host) {
         // Unlike the row above, this server initializes properly and leaves a single call open,
         // so the timeout must end that request alone.
         auto hung = host.call_tool("bad", "hang", json::object());
         ASSERT_FALSE(hung.has_value());
         EXPECT_EQ(hung.error().code, McpErrorCode::timed_out);
         // The server is told, and stays usable.
         EXPECT_TRUE(eventually([&] { return log_has(host, "bad", "(timed out)"); }))
             << host.log("bad");
         // The arguments do not matter; what counts is that the server answers after the abandoned
         // call.
         EXPECT_TRUE(host.call_tool("bad", "echo", json::object()).has_value());
     }},
    {"ten_megabyte_result",
     {},
     [](McpHost& host) {
         // 10 * 1024 * 1024 is 10485760 bytes, the size that both `full_size` and the note in the
         // text have to report although the text itself was cut.
         auto big = host.call_tool("bad", "big", {{"bytes", 10 * 1024 * 1024}},
                                   CallOptions{.result_bound = 4096});
         ASSERT_TRUE(big.has_value()) << big.error().detail;
         EXPECT_TRUE(big->cut);
         EXPECT_EQ(big->full_size, 10u * 1024 * 1024);
         // The bound of 4096 covers the kept content; the extra 200 leaves room for the note added
         // behind it.
         EXPECT_LT(big->text.size(), 4096u + 200);
         EXPECT_NE(big->text.find("共 10485760 字节"), std::string::npos);
     }},
    {"a_name_of_100_characters",
     {"--long-name"},
     [](McpHost& host) {
         // The host passes the name through at full length. Shortening names for a model provider
         // is the work of `agent_tool_name`, not of the host.
         const std::string name(100, 'x');
         auto tools = host.tools("bad");
         ASSERT_TRUE(tools.has_value());
         EXPECT_TRUE(std::any_of(tools->begin(), tools->end(),
                                 [&](const Tool& tool) { return tool.name == name; }));
         auto called = host.call_tool("bad", name, json::object());
         ASSERT_TRUE(called.has_value());
         // The tool is listed, so the host sends the call, and the server's own refusal comes back
         // as a result marked as an error.
         EXPECT_TRUE(called->is_error) << "the fake has no handler for it: " << called->text;
     }},
    {"a_protocol_we_do_not_speak",
     {"--protocol=2024-01-01"},
     [](McpHost& host) {
         auto tools = host.tools("bad");
         ASSERT_FALSE(tools.has_value());
         EXPECT_EQ(tools.error().code, McpErrorCode::protocol_mismatch);
         // The detail is the revision the server answered with, so the user can see which one was
         // refused.
         EXPECT_EQ(tools.error().detail, "2024-01-01");
     }},
    {"asks_for_sampling_nobody_allowed",
     {},
     [](McpHost& host) {
         // The "ask" tool makes the fake send the named request to the client and returns the
         // client's reply as JSON text. The result of this call is therefore what the host
         // answered.
         auto asked = host.call_tool("bad", "ask", {{"method", "sampling/createMessage"}});
         ASSERT_TRUE(asked.has_value()) << error_of(asked);
         const json answer = json::parse(asked->text);
         // -32601 is JSON-RPC's "method not found": without a handler the host answers as if
         // sampling did not exist.
         EXPECT_EQ(answer["error"]["code"], -32601) << asked->text;
     }},
    {"asks_for_sampling_the_caller_refuses",
     {},
     [](McpHost& host) {
         auto asked = host.call_tool("bad", "ask", {{"method", "sampling/createMessage"}});
         ASSERT_TRUE(asked.has_value()) << error_of(asked);
         const json answer = json::parse(asked->text);
         // The error string returned by the handler becomes the message of the JSON-RPC error sent
         // to the server.
         EXPECT_EQ(answer["error"]["message"], "bad may not sample") << asked->text;
     },
     ServerRequests{
         .sampling = [](const std::string& server, const json&) -> tl::expected<json, std::string> {
             // Building the text from the argument also shows that the handler is told which
             // server is asking.
             return tl::unexpected(server + " may not sample");
         },
         .elicitation = {}}},
    {"asks_for_an_unknown_method_and_pings",
     {},
     [](McpHost& host) {
         auto unknown = host.call_tool("bad", "ask", {{"method", "weird/thing"}});
         ASSERT_TRUE(unknown.has_value()) << error_of(unknown);
         EXPECT_EQ(json::parse(unknown->text)["error"]["code"], -32601);
         auto ping = host.call_tool("bad", "ask", {{"method", "ping"}});
         ASSERT_TRUE(ping.has_value()) << error_of(ping);
         // The whole reply is compared: a ping is answered with an empty result and no error
         // beside it.
         EXPECT_EQ(json::parse(ping->text), json({{"result", json::object()}}));
     }},
};

INSTANTIATE_TEST_SUITE_P(Faults, FaultyServer, ::testing::ValuesIn(kFaults),
                         [](const auto& info) { return std::string(info.param.name); });

// Tools are addressed by server and name together, so equal names do not collide. The labels in
// the answers show which process replied.
TEST(FakeServer, TwoServersWithTheSameToolNameAnswerEachForItself) {
    SKIP_WITHOUT_NODE();
    McpHost host({});
    host.configure({fake_server("a", {"--label=A"}), fake_server("b", {"--label=B"})});
    EXPECT_EQ(host.call_tool("a", "echo", {{"text", "1"}})->text, "A: 1");
    EXPECT_EQ(host.call_tool("b", "echo", {{"text", "2"}})->text, "B: 2");
    auto missing = host.call_tool("c", "echo", json::object());
    ASSERT_FALSE(missing.has_value());
    // A name missing from the configuration is refused with its own code, distinct from a server
    // that failed to start or was disabled.
    EXPECT_EQ(missing.error().code, McpErrorCode::unknown_server);
}

TEST(FakeServer, ReadsEveryPageOfToolsAndTheNewListAfterItChanges) {
    SKIP_WITHOUT_NODE();
    McpHost host({});
    host.configure({fake_server("paged", {"--pages=3"})});
    auto tools = host.tools("paged");
    ASSERT_TRUE(tools.has_value()) << tools.error().detail;
    // The fake has 8 tools of its own, and the paging switch adds 6 more, numbered from 0.
    // Stopping after the first page would give fewer than 14.
    EXPECT_EQ(tools->size(), 8u + 6u);
    EXPECT_EQ(tools->back().name, "paged-5");
    ASSERT_TRUE(host.call_tool("paged", "add-tool", json::object()).has_value());
    // 14 + 1 = 15. The change is announced by a notification, so the new list may arrive after the
    // call has returned.
    EXPECT_TRUE(eventually([&] { return host.state("paged")->tools.size() == 15u; }));
    // The fake numbers an added tool by how many tools it had before, here 14.
    EXPECT_EQ(host.state("paged")->tools.back().name, "added-14");
}

TEST(FakeServer, AToolAddedWithoutNoticeIsFoundWhenCalledAndAnUnknownOneIsRefused) {
    SKIP_WITHOUT_NODE();
    McpHost host({});
    host.configure({fake_server("quiet")});
    // "quietly" suppresses the notification, so the list the host holds is now out of date.
    ASSERT_TRUE(host.call_tool("quiet", "add-tool", {{"quietly", true}}).has_value());
    // With 8 tools before it, the new one is called "added-8". The call succeeds only if the host
    // does not rely on its old list alone when a name is missing from it.
    auto added = host.call_tool("quiet", "added-8", json::object());
    ASSERT_TRUE(added.has_value()) << added.error().detail;
    auto unknown = host.call_tool("quiet", "no-such-tool", json::object());
    ASSERT_FALSE(unknown.has_value());
    // A name that is still missing is refused by the host with its own code and the name as
    // detail.
    EXPECT_EQ(unknown.error().code, McpErrorCode::unknown_tool);
    EXPECT_EQ(unknown.error().detail, "no-such-tool");
}

TEST(FakeServer, ACancelledCallReturnsAtOnceAndTheServerIsTold) {
    SKIP_WITHOUT_NODE();
    McpHost host({});
    ServerConfig config = fake_server("slow");
    // Long enough that the timeout cannot be what ends the call; only the cancellation can.
    config.request_timeout = 600s;
    host.configure({config});
    CancelToken cancel;
    auto hung =
        host.call_tool("slow", "hang", json::object(),
                       CallOptions{.cancel = &cancel, .on_progress = [&](const Progress& step) {
                                       EXPECT_EQ(step.message, "started");
                                       // Cancels once the server has reported that the call
                                       // started, so there is a running request to tell it about.
                                       cancel.cancel();
                                   }});
    ASSERT_FALSE(hung.has_value());
    EXPECT_EQ(hung.error().code, McpErrorCode::cancelled);
    // Polled because the cancelled call returns without waiting for the server to handle the
    // message.
    EXPECT_TRUE(eventually([&] { return log_has(host, "slow", "(cancelled by the user)"); }))
        << host.log("slow");
}

TEST(FakeServer, RootsGoOutAsFileUrisOfTheConfiguredFolders) {
    SKIP_WITHOUT_NODE();
    McpHost host({});
    ServerConfig config = fake_server("rooted");
    config.roots = {"/home/用户/my files"};
    host.configure({config});
    auto asked = host.call_tool("rooted", "ask", {{"method", "roots/list"}});
    ASSERT_TRUE(asked.has_value()) << error_of(asked);
    const json roots = json::parse(asked->text)["result"]["roots"];
    ASSERT_EQ(roots.size(), 1u) << asked->text;
    // The path is percent-encoded as UTF-8 bytes while the slashes stay: 用户 becomes
    // %E7%94%A8%E6%88%B7 and the space %20.
    EXPECT_EQ(roots[0]["uri"], "file:///home/%E7%94%A8%E6%88%B7/my%20files");
    // The display name is the last part of the path, in its plain form without encoding.
    EXPECT_EQ(roots[0]["name"], "my files");
}

TEST(FakeServer, AnElicitationGoesToTheCallerAndItsAnswerBackToTheServer) {
    SKIP_WITHOUT_NODE();
    // Both variables are declared before the host because its handler holds references to them;
    // the host is destroyed first.
    std::string asked_by;
    json asked_with;
    McpHost host({.sampling = {},
                  .elicitation = [&](const std::string& server,
                                     const json& params) -> tl::expected<json, std::string> {
                      asked_by = server;
                      asked_with = params;
                      return json{{"action", "accept"}, {"content", {{"city", "杭州"}}}};
                  }});
    host.configure({fake_server("asking")});
    const json params = {{"message", "哪个城市？"},
                         {"requestedSchema",
                          {{"type", "object"}, {"properties", {{"city", {{"type", "string"}}}}}}}};
    auto asked =
        host.call_tool("asking", "ask", {{"method", "elicitation/create"}, {"params", params}});
    ASSERT_TRUE(asked.has_value()) << error_of(asked);
    EXPECT_EQ(json::parse(asked->text)["result"]["content"]["city"], "杭州") << asked->text;
    // Can be read here because the fake returns from "ask" only after it has the handler's answer.
    EXPECT_EQ(asked_by, "asking");
    // The handler receives the request's parameters unchanged, schema included.
    EXPECT_EQ(asked_with, params);
    EXPECT_NE(host.log("asking").find(R"("elicitation":{})"), std::string::npos)
        << "offered in initialize because the caller answers it";
}

TEST(FakeServer, NewRootsReachTheRunningServerWithoutARestart) {
    SKIP_WITHOUT_NODE();
    McpHost host({});
    ServerConfig config = fake_server("rooted");
    config.roots = {"/srv/a"};
    host.configure({config});
    // Starts the server with the first folder, so that the second configuration meets a running
    // process.
    ASSERT_TRUE(host.tools("rooted").has_value());
    config.roots = {"/srv/b"};
    // The timeout is changed too: neither it nor the roots alter the command that runs, so neither
    // may cost a restart.
    config.request_timeout = 5s;
    host.configure({config});
    EXPECT_TRUE(eventually([&] { return log_has(host, "rooted", "roots changed"); }))
        << host.log("rooted");
    auto asked = host.call_tool("rooted", "ask", {{"method", "roots/list"}});
    ASSERT_TRUE(asked.has_value()) << error_of(asked);
    EXPECT_EQ(json::parse(asked->text)["result"]["roots"][0]["uri"], "file:///srv/b");
    const std::string log = host.log("rooted");
    // Equal first and last positions mean that the text does not occur twice, so no second process
    // was started.
    EXPECT_EQ(log.find("started"), log.rfind("started")) << "one process: " << log;
}

TEST(FakeServer, ContentOfEveryKindBecomesTextAndInitializeNamesUs) {
    SKIP_WITHOUT_NODE();
    McpHost host({});
    host.configure({fake_server("kinds")});
    auto mixed = host.call_tool("kinds", "mixed", json::object());
    ASSERT_TRUE(mixed.has_value()) << error_of(mixed);
    // The parts keep their order and are separated by blank lines. Binary parts leave their media
    // type and size, a link leaves its name and address, and embedded text is taken over as it is.
    EXPECT_EQ(
        mixed->text,
        "before\n\n[图片：image/png，8 字节]\n\n[资源链接：a file，地址 https://example.com/a]"
        "\n\nembedded text\n\n[音频：audio/wav，3 字节]");
    auto structured = host.call_tool("kinds", "structured", json::object());
    ASSERT_TRUE(structured.has_value());
    // Structured content can be read from the text too, as compact JSON.
    EXPECT_EQ(structured->text, R"({"temperature":21.5,"unit":"C"})");
    // The log also holds the messages that were sent, so the initialize request can be checked in
    // it. The searches rely on its compact JSON without spaces.
    const std::string log = host.log("kinds");
    EXPECT_NE(log.find(R"("clientInfo":{"name":"tovak-mate")"), std::string::npos) << log;
    EXPECT_NE(log.find(R"("protocolVersion":"2025-11-25")"), std::string::npos) << log;
    EXPECT_NE(log.find(R"("roots":{"listChanged":true})"), std::string::npos) << log;
}

TEST(HostLifetime, StartsOnlyEnabledServersAndStartsEagerOnesWithoutACall) {
    SKIP_WITHOUT_NODE();
    McpHost host({});
    ServerConfig off = fake_server("off");
    off.enabled = false;
    ServerConfig eager = fake_server("eager");
    eager.start_with_server = true;
    ServerConfig lazy = fake_server("lazy");
    host.configure({off, eager, lazy});
    // Nothing has been called yet, so only the eager setting can have started this server.
    EXPECT_TRUE(eventually([&] { return host.state("eager")->status == Status::ready; }));
    // An untouched server is stopped and has an empty log, which is how the test tells "not
    // started" from "started and ended".
    EXPECT_EQ(host.state("lazy")->status, Status::stopped);
    EXPECT_EQ(host.log("lazy"), "");
    auto refused = host.tools("off");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, McpErrorCode::disabled);
    EXPECT_EQ(host.log("off"), "") << "a disabled server is never started";

    // The first request for tools is what starts a lazy server.
    ASSERT_TRUE(host.tools("lazy").has_value());
    const auto states = host.states();
    ASSERT_EQ(states.size(), 3u);
    // The states follow the configured order off, eager, lazy, so index 2 is the lazy server.
    EXPECT_EQ(states[0].first, "off");
    EXPECT_EQ(states[2].second.status, Status::ready);

    // Dropped from the list: stopped; changed in what it runs: started anew.
    ServerConfig relabelled = fake_server("eager", {"--label=new"});
    // A configuration replaces the whole list. A server missing from it no longer has a state,
    // while "eager" has new arguments and needs a new process; the changed label in its answer
    // proves it.
    host.configure({relabelled});
    EXPECT_FALSE(host.state("lazy").has_value());
    EXPECT_EQ(host.call_tool("eager", "echo", {{"text", "x"}})->text, "new: x");
}

TEST(FakeServer, AnOlderRevisionWeSpeakIsAccepted) {
    SKIP_WITHOUT_NODE();
    McpHost host({});
    host.configure({fake_server("older", {"--protocol=2025-06-18"})});
    ASSERT_TRUE(host.tools("older").has_value());
    // The state records the revision the server answered with, not the one the host offered.
    EXPECT_EQ(host.state("older")->protocol_version, "2025-06-18");
}

TEST(HostLifetime, CallsRacingToALazyServerShareOneStart) {
    SKIP_WITHOUT_NODE();
    McpHost host({});
    host.configure({fake_server("lazy")});
    std::vector<std::thread> callers;
    // Atomic because six threads count into it.
    std::atomic<int> answered{0};
    for (int i = 0; i < 6; ++i) {
        callers.emplace_back([&, i] {
            auto echoed = host.call_tool("lazy", "echo", {{"text", std::to_string(i)}});
            // Comparing with its own number makes each thread check that it received the answer to
            // its own request.
            if (echoed && echoed->text == "fake: " + std::to_string(i)) ++answered;
        });
    }
    // The threads use `host`, `answered` and `callers` by reference, so they have to end before
    // the count is checked and the locals are destroyed.
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(answered, 6);
    const std::string log = host.log("lazy");
    EXPECT_EQ(log.find("started"), log.rfind("started")) << "one process: " << log;
}

TEST(HostLifetime, ATestRunsAServerOnceAndSaysWhatHappened) {
    SKIP_WITHOUT_NODE();
    McpHost host({});
    // The trial takes a configuration the host does not hold and returns the state and log
    // together, since the host keeps no entry to look them up in afterwards.
    const auto good = host.test(fake_server("trial"));
    EXPECT_EQ(good.state.status, Status::ready);
    EXPECT_FALSE(good.state.tools.empty());
    EXPECT_NE(good.log.find("ready: protocol 2025-11-25"), std::string::npos) << good.log;
    EXPECT_TRUE(host.states().empty());

    ServerConfig missing = fake_server("missing");
    // The program cannot be started at all, which is reported as `start_failed` with the system's
    // text, unlike a program that starts and then exits.
    missing.command = "/nonexistent/mcp-server";
    const auto bad = host.test(missing);
    EXPECT_EQ(bad.state.status, Status::failed);
    ASSERT_TRUE(bad.state.error.has_value());
    EXPECT_EQ(bad.state.error->code, McpErrorCode::start_failed);
    EXPECT_NE(bad.state.error->detail.find("No such file"), std::string::npos)
        << bad.state.error->detail;
}

}  // namespace
}  // namespace tovak::mcp
