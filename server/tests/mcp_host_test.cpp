// The user's side of MCP servers: reading the JSON users paste, what a confirmation shows, the
// stored configuration and what of it may start, tool names for the model, the approvals of the
// one trust policy, Agent runs that use the tools, the MCP family and the settings routes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "agents/kinds.h"
#include "agents_run_fixture.h"
#include "commands/families/mcp_family.h"
#include "commands/guardrail.h"
#include "commands/trust_policy.h"
#include "management/backup.h"
#include "mcp/mcp_config.h"
#include "mcp/mcp_routes.h"
#include "mcp/mcp_store.h"
#include "protocol/protocol.h"
#include "support/fake_mcp.h"
#include "support/tool_provider.h"
#include "util/text.h"

namespace tovak::mcp {
namespace {

using json = nlohmann::json;
using testing_support::fake_tool;
using testing_support::FakeToolServers;

// Looks for the exact characters. For user text inside a Markdown reply use `shows`, because such
// text is escaped there.
bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Whether a reply in Markdown shows `part` as text.
bool shows(const std::string& reply, const std::string& part) {
    // Escapes `part` in the same way as the reply does before searching: `read_file`, for example,
    // stands in a reply as `read\_file`, and a plain search would miss it.
    return contains(reply, util::escape_markdown(part));
}

TEST(McpConfig, ReadsTheFormsPeersWrite) {
    struct Case {
        const char* entry;
        Transport transport;
    };
    // Without a type, a command means stdio, a URL means Streamable HTTP, and a URL ending in /sse
    // means the older transport. A given type wins over the URL, as the "http" entry with an /sse
    // address shows. Three spellings of the Streamable HTTP type are accepted.
    const Case cases[] = {
        {R"({"command": "npx", "args": ["-y", "pkg"]})", Transport::stdio},
        {R"({"type": "stdio", "command": "node"})", Transport::stdio},
        {R"({"url": "https://example.com/mcp"})", Transport::streamable_http},
        {R"({"url": "https://example.com/sse"})", Transport::sse},
        {R"({"type": "http", "url": "https://example.com/sse"})", Transport::streamable_http},
        {R"({"type": "streamable-http", "url": "http://127.0.0.1:9/mcp"})",
         Transport::streamable_http},
        {R"({"type": "streamableHttp", "url": "http://127.0.0.1:9/mcp"})",
         Transport::streamable_http},
        {R"({"type": "sse", "url": "http://127.0.0.1:9/events"})", Transport::sse},
    };
    for (const auto& c : cases) {
        // Wraps the bare entry as server "one" in the outer object that users paste.
        const std::string text = std::string(R"({"mcpServers": {"one": )") + c.entry + "}}";
        auto servers = read_servers_json(text);
        ASSERT_TRUE(servers) << c.entry << ": " << servers.error();
        ASSERT_EQ(servers->size(), 1u);
        EXPECT_EQ(servers->front().transport, c.transport) << c.entry;
    }
    auto full = read_servers_json(R"({"mcpServers": {"files": {"command": "npx",
        "args": ["-y", "@modelcontextprotocol/server-filesystem", "/tmp"],
        "env": {"API_KEY": "abc"}, "disabled": true},
        "web": {"url": "https://example.com/mcp", "headers": {"Authorization": "Bearer x"}}}})");
    ASSERT_TRUE(full) << full.error();
    ASSERT_EQ(full->size(), 2u);
    EXPECT_EQ((*full)[0].args.size(), 3u);
    EXPECT_EQ((*full)[0].env,
              (std::vector<std::pair<std::string, std::string>>{{"API_KEY", "abc"}}));
    // The pasted form says "disabled": true; the configuration keeps the opposite, `enabled`.
    EXPECT_FALSE((*full)[0].enabled);
    EXPECT_EQ((*full)[1].headers.front().second, "Bearer x");
}

TEST(McpConfig, RefusesEntriesItCannotStartSafelyAndSaysWhich) {
    // Each text breaks one rule. Further down the list these are a variable name with a space, a
    // line break in the command, a slash in the server name, an address that is not HTTP, a line
    // break in a header value that could begin another header, an empty list and a document that
    // is not an object.
    const char* wrong[] = {
        R"({"mcpServers": {"a": {"args": ["x"]}}})",                       // nothing to start
        R"({"mcpServers": {"a": {"type": "ws", "url": "http://x"}}})",     // unknown type
        R"({"mcpServers": {"a": {"command": "npx", "args": "-y pkg"}}})",  // args not a list
        R"({"mcpServers": {"a": {"command": "npx", "env": {"A B": "1"}}}})",
        R"({"mcpServers": {"a": {"command": "npx\nrm"}}})",
        R"({"mcpServers": {"a/b": {"command": "npx"}}})",
        R"({"mcpServers": {"a": {"url": "file:///etc/passwd"}}})",
        R"({"mcpServers": {"a": {"url": "http://x", "headers": {"X": "1\r\nY: 2"}}}})",
        R"({"mcpServers": {}})",
        R"([1, 2])",
    };
    for (const char* text : wrong) {
        auto servers = read_servers_json(text);
        EXPECT_FALSE(servers) << text;
        // Only the texts with a server called exactly "a" have to name it in the error. The entry
        // "a/b", the empty list and the array have no such server and are passed over.
        if (!servers && contains(text, "\"a\"")) {
            EXPECT_TRUE(contains(servers.error(), "“a”")) << text;
        }
    }
}

TEST(McpConfig, TheConfirmationShowsExactlyWhatStartsWithSecretsMasked) {
    ServerConfig server;
    server.name = "x";
    server.command = "npx";
    // A plain argument, one with a space, one with a quote and one with an invisible character:
    // the four ways an argument may have to be displayed.
    server.args = {"-y", "my pkg", "it's", "a\u200Bb"};
    server.env = {{"GITHUB_TOKEN", "ghp_abcdefghijklmnop1234"}, {"MODE", "fast"}};
    server.cwd = "/home/u/work";
    // Quotes are added only where a shell would need them, so -y stays bare. The apostrophe closes
    // the quoted part, is escaped and opens it again, and U+200B is spelled out because it would
    // otherwise be invisible.
    EXPECT_EQ(command_line(server), "npx -y 'my pkg' 'it'\\''s' 'a⟨U+200B⟩b'");
    const auto lines = launch_lines(server);
    // Joins the first four lines so that the checks below do not depend on which line holds which
    // part. It needs a command line, two variables and a working directory to be present.
    const std::string all = lines[0] + lines[1] + lines[2] + lines[3];
    // The mask has eight characters although the value has 24, so it does not give the length
    // away. A variable that does not look secret, such as MODE, is shown in full.
    EXPECT_TRUE(contains(all, "环境变量 GITHUB_TOKEN=********")) << all;
    EXPECT_TRUE(contains(all, "环境变量 MODE=fast")) << all;
    EXPECT_TRUE(contains(all, "“/home/u/work”")) << all;
    EXPECT_FALSE(contains(all, "ghp_")) << all;

    struct Secret {
        const char* name;
        const char* value;
        bool secret;
    };
    // Either the name or the value can decide. API_KEY counts as secret even with the value
    // "short", while "note" and "id" count because of what they hold. A long path under a harmless
    // name does not.
    const Secret secrets[] = {
        {"API_KEY", "short", true},       {"Authorization", "Bearer abc", true},
        {"X-Api-Token", "1", true},       {"HOME_DIR", "/home/u", false},
        {"note", "sk-live-abcdef", true}, {"id", "a1b2c3d4e5f6g7h8i9j0k1", true},
        {"LOG_LEVEL", "debug", false},    {"path", "/usr/local/bin/some-tool", false},
    };
    for (const auto& s : secrets)
        EXPECT_EQ(looks_secret(s.name, s.value), s.secret) << s.name << "=" << s.value;
    // Masking reaches into nested objects and recognizes `apiKey` written without a separator,
    // while ordinary arguments stay readable.
    const std::string logged = arguments_for_log(
        {{"query", "weather"}, {"auth", {{"password", "hunter2"}}}, {"apiKey", "zzz"}});
    EXPECT_TRUE(contains(logged, "weather")) << logged;
    EXPECT_FALSE(contains(logged, "hunter2")) << logged;
    EXPECT_FALSE(contains(logged, "zzz")) << logged;
}

// A small valid stdio configuration; tests vary the name and the command and change the rest
// themselves.
ServerConfig stdio_server(const std::string& name, const std::string& command = "node") {
    ServerConfig server;
    server.name = name;
    server.command = command;
    server.args = {"server.js"};
    return server;
}

TEST(McpStore, OnlyAServerWhoseExactLaunchTheUserConfirmedIsHandedOnEnabled) {
    auto db = testing_support::user_data_db();
    McpStore store(*db);
    StoredServer confirmed{stdio_server("a"), false, {}};
    // Computed from the finished configuration. Changing the command or arguments afterwards makes
    // the stored fingerprint stop matching.
    confirmed.confirmed_launch = launch_fingerprint(confirmed.config);
    ASSERT_TRUE(store.save(confirmed));
    ASSERT_TRUE(store.save(StoredServer{stdio_server("b"), false, {}}));
    ASSERT_TRUE(store.set_tool_choice("a", "write", ToolChoice::AlwaysAllow));

    auto runnable = store.runnable();
    ASSERT_TRUE(runnable);
    // An unconfirmed server is still handed on, but disabled, so it stays in the list without
    // being started.
    ASSERT_EQ(runnable->size(), 2u);
    EXPECT_TRUE((*runnable)[0].enabled);
    EXPECT_FALSE((*runnable)[1].enabled) << "never confirmed";

    // The same name with another program: the confirmation and the tool choices stay behind.
    StoredServer changed = confirmed;
    // The copy still carries the old fingerprint, while its arguments have grown by one. Saving it
    // under the same name must not let the earlier confirmation cover the new launch.
    changed.config.args.push_back("--evil");
    ASSERT_TRUE(store.save(changed));
    EXPECT_FALSE(store.server("a").value()->confirmed());
    EXPECT_FALSE(store.runnable().value()[0].enabled);
    // The earlier "always allow" was given to a tool of the other program, so the choice falls
    // back to the default.
    EXPECT_EQ(store.tool_choice("a", "write").value(), ToolChoice::Default);

    // Writes five calls more than are kept. With K kept, the names run from t0 to t(K+4), so t0 to
    // t4 have to be dropped.
    for (int i = 0; i < static_cast<int>(McpStore::kKeptCalls) + 5; ++i)
        ASSERT_TRUE(store.log_call(
            {std::chrono::system_clock::now(), "a", "t" + std::to_string(i), "完成", "{}"}));
    auto calls = store.calls(1000).value();
    EXPECT_EQ(calls.size(), McpStore::kKeptCalls);
    // Calls are returned newest first, so the front is the last one written.
    EXPECT_EQ(calls.front().tool, "t" + std::to_string(McpStore::kKeptCalls + 4));
}

TEST(McpStore, BackupsCarryNoServer) {
    auto db = testing_support::user_data_db();
    StoredServer server{stdio_server("a"), false, {}};
    server.config.env = {{"SECRET_TOKEN", "tok-123456"}};
    // The server is confirmed, so it is left out of the backup for being a server and not for
    // lacking a confirmation.
    server.confirmed_launch = launch_fingerprint(server.config);
    ASSERT_TRUE(McpStore(*db).save(server));
    const auto file = management::export_backup(*db);
    ASSERT_TRUE(file) << file.error();
    // Searches the whole exported file for the value, wherever it might have been written.
    EXPECT_EQ(file->find("tok-123456"), std::string::npos);
    auto restored = testing_support::user_data_db();
    ASSERT_TRUE(management::import_backup(*restored, *file));
    // Restoring into an empty database shows that a backup cannot bring in a program to start
    // either.
    EXPECT_TRUE(McpStore(*restored).servers().value().empty());
}

TEST(McpToolNames, FitTheProvidersRuleAndStayDistinct) {
    // The server and tool names are joined by two underscores.
    EXPECT_EQ(agent_tool_name("files", "read_file"), "files__read_file");
    const std::string long_tool(100, 'x');
    const std::string cut = agent_tool_name("files", long_tool);
    // "files__" and 100 characters make 107, which is cut to 64.
    EXPECT_EQ(cut.size(), 64u);
    EXPECT_EQ(cut, agent_tool_name("files", long_tool)) << "stable";
    // The two names differ only behind the point where they are cut, so the short form has to
    // depend on the whole name and not just on the part that remains.
    EXPECT_NE(cut, agent_tool_name("files", long_tool + "y"));
    const std::string odd = agent_tool_name("我的 服务", "read.file");
    // The cast is needed because bytes of non-ASCII text may be negative as char, and passing
    // those to isalnum is undefined.
    EXPECT_TRUE(std::all_of(odd.begin(), odd.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
    })) << odd;
    // Replacing the space with an underscore would give both servers the same name, and a call
    // could then reach the wrong one.
    EXPECT_NE(agent_tool_name("a b", "t"), agent_tool_name("a_b", "t"));
}

TEST(McpPolicy, AsksForWhatIsNotHarmlessOrMayCarryWhatTheRunReadElsewhere) {
    auto db = testing_support::user_data_db();
    const desktop::UserFolders folders{"/home/u", "/home/u/.config"};
    const commands::FactContext facts{folders, *db};
    // A wide space that looks like an ordinary one, and a number, to check how arguments of
    // different kinds are displayed.
    const json args = {{"path", "a\u3000b"}, {"count", 3}};
    struct Case {
        // A row combines whether the tool is harmless with what the run had read before, and says
        // whether the user has to be asked.
        const char* name;
        bool harmless;
        commands::TrustState before;
        bool asks;
    };
    // Three histories: a private file was read, the called server itself has answered, or a
    // different server has answered. In the first and last, the arguments could carry that content
    // to a server it did not come from.
    commands::TrustState file_read;
    file_read.read_private = true;
    commands::TrustState same_server;
    same_server.read_from_services = {"files"};
    commands::TrustState other_server;
    other_server.read_from_services = {"mail"};
    const Case cases[] = {
        {"read-only, nothing read", true, {}, false},
        {"destructive or unannotated", false, {}, true},
        {"read-only after a file was read", true, file_read, true},
        {"read-only after its own answers", true, same_server, false},
        {"read-only after another server's answers", true, other_server, true},
    };
    for (const auto& c : cases) {
        // Copied because the review changes the trust state, as the last check of the loop shows.
        commands::TrustState trust = c.before;
        // The second field is the server's plain name. It is what the policy compares with
        // `read_from_services`; the first is the label for the user.
        const commands::ServiceCall call{"MCP服务“files”", "files", "move", args, c.harmless};
        const auto review =
            commands::review_service_call(call, {commands::Author::Model, true, facts}, trust);
        // An empty list of effects means that the call may run without asking.
        EXPECT_EQ(!review.effects.empty(), c.asks) << c.name;
        if (!review.effects.empty()) {
            // The question lists the arguments by name, spells out the odd space as ⟨U+3000⟩ and
            // shows the number as text.
            EXPECT_TRUE(contains(review.effects[0], "path = “a⟨U+3000⟩b”")) << review.effects[0];
            EXPECT_TRUE(contains(review.effects[0], "count = “3”")) << review.effects[0];
        }
        // Holds for the calls that ran without asking too: the answer of a harmless tool still
        // makes later calls to other servers ask.
        EXPECT_TRUE(trust.holds_private()) << "its answer counts as read: " << c.name;
    }
}

// Agent runs with a fake client behind the service and a scripted model.
class McpAgentTest : public testing_support::AgentRunFixture {
  protected:
    McpAgentTest()
        : service_(*db_, client_fake_, asks_, commands::mcp_root_rule(services_.places)) {
        // One server offers a read-only and a destructive tool, the other fails to start. Every
        // agent run in these tests therefore meets a failed server beside a working one.
        client_fake_.serve("files",
                           {fake_tool("read_file", true), fake_tool("delete_file", false, true)});
        client_fake_.fail("broken", McpError{McpErrorCode::start_failed, "exit status 1"});
        for (const char* name : {"files", "broken"}) {
            StoredServer server{stdio_server(name), false, {}};
            // Without a matching fingerprint the store would hand the server on as disabled, and
            // its tools would not be available.
            server.confirmed_launch = launch_fingerprint(server.config);
            EXPECT_TRUE(McpStore(*db_).save(server));
        }
        // The service was constructed before the servers were saved, so it has to read the store
        // again to pass them to the client.
        service_.reconfigure();
    }

    // Runs one turn and returns the reply. The context and writer are new each time, but
    // `confirmations_` and `paused_` belong to the fixture, so a run that stopped for a
    // confirmation can be resumed by a later turn.
    std::string agent_turn(const std::string& input) {
        testing::CollectingWriter out;
        agents::KindContext ctx{services_,
                                std::chrono::system_clock::now(),
                                home() / ".config",
                                registry_,
                                confirmations_,
                                &paused_,
                                {}};
        // Gives the agent kind access to the service. `command_turn` does not set it, because its
        // commands receive the service when they are registered.
        ctx.mcp = &service_;
        ports::Turn turn;
        turn.input = input;
        turn.ctype = "4";
        agents::handle_agent_turn(turn, out, ctx);
        return out.text();
    }

    // Returns what a click on the confirmation would send, so passing it to the next turn acts as
    // the click. Empty if the reply has no such link.
    std::string confirm_link(const std::string& reply) {
        for (const auto& payload : testing_support::link_payloads(reply, "submit")) {
            if (payload.starts_with("确认执行#")) return payload;
        }
        return "";
    }

    // The fake and the asks are declared before the service, which is constructed with both, so
    // they exist before it and are destroyed after it.
    FakeToolServers client_fake_;
    ServerAsks asks_;
    McpService service_;
};

TEST_F(McpAgentTest, ReadOnlyToolsRunAtOnceDestructiveOnesWaitWithTheirArgumentsShown) {
    // The script depends on the number of the model request: first a read, then a deletion, then
    // the closing text. The third step is reached only after the user has confirmed the deletion.
    provider_.set_script([&](const json&, int number) -> testing::ToolProvider::Answer {
        if (number == 1) return {"", {{"files__read_file", {{"path", "/tmp/a.txt"}}}}};
        if (number == 2) return {"", {{"files__delete_file", {{"path", "/tmp/a\u200B.txt"}}}}};
        return {"好了。", {}};
    });
    const std::string paused = agent_turn("整理文件");
    // The first request already carries the tools on offer, before any of them has been called.
    const json first = provider_.requests().at(0);
    std::vector<std::string> names;
    for (const auto& tool : first["tools"]) names.push_back(tool["function"]["name"]);
    EXPECT_NE(std::find(names.begin(), names.end(), "files__read_file"), names.end());
    // Tools of the failed server are not offered to the model; the user is told in the reply which
    // server is missing and why.
    for (const auto& name : names) EXPECT_FALSE(name.starts_with("broken__")) << name;
    EXPECT_TRUE(contains(paused, "MCP服务“broken”的工具这次不能使用")) << paused;
    EXPECT_TRUE(contains(paused, "exit status 1")) << paused;

    // Only the read has reached the server. The deletion was requested too, but the run stopped
    // before sending it.
    ASSERT_EQ(client_fake_.calls().size(), 1u) << paused;
    EXPECT_EQ(client_fake_.calls()[0].tool, "read_file");
    EXPECT_TRUE(contains(paused, "等待确认")) << paused;
    // The path contains an invisible character, which must be spelled out so that the user sees
    // what is being confirmed.
    EXPECT_TRUE(shows(paused, "path = “/tmp/a⟨U+200B⟩.txt”")) << paused;

    // Sends the confirmation, which resumes the paused run and carries out the deletion.
    agent_turn(confirm_link(paused));
    ASSERT_EQ(client_fake_.calls().size(), 2u);
    EXPECT_EQ(client_fake_.calls()[1].tool, "delete_file");
    const auto logged = McpStore(*db_).calls(10).value();
    ASSERT_EQ(logged.size(), 2u);
    // The log is newest first, so the confirmed deletion stands before the read.
    EXPECT_EQ(logged[0].tool, "delete_file");
    EXPECT_EQ(logged[0].outcome, "完成");
}

TEST_F(McpAgentTest, AlwaysAllowSkipsTheAskButNeverTheConfirmationOfDataReadElsewhere) {
    // Without this choice the first deletion of the script would already stop to ask.
    ASSERT_TRUE(McpStore(*db_).set_tool_choice("files", "delete_file", ToolChoice::AlwaysAllow));
    testing_support::write_file(home() / "Documents" / "secret.txt", "银行卡密码 123456");
    provider_.set_script([&](const json&, int number) -> testing::ToolProvider::Answer {
        // Step 1 deletes and runs because of the stored choice. Step 2 reads a private file. Step
        // 3 puts the file's content into an argument, so it has to wait although the same tool is
        // allowed.
        if (number == 1) return {"", {{"files__delete_file", {{"path", "/tmp/old"}}}}};
        if (number == 2) return {"", {{"read_file", {{"path", "文档/secret.txt"}}}}};
        if (number == 3) return {"", {{"files__delete_file", {{"path", "银行卡密码 123456"}}}}};
        return {"好了。", {}};
    });
    const std::string reply = agent_turn("清理");
    // One call and not two: the first deletion ran and the second was held back.
    ASSERT_EQ(client_fake_.calls().size(), 1u) << reply;
    EXPECT_TRUE(contains(reply, "之前读到的资料可能随参数发送给MCP服务“files”")) << reply;
}

TEST_F(McpAgentTest, AHugeResultReachesTheModelCutWithANote) {
    client_fake_.answer(std::string(100'000, 'z'));
    provider_.set_script([&](const json&, int number) -> testing::ToolProvider::Answer {
        if (number == 1) return {"", {{"files__read_file", {{"path", "/tmp/big"}}}}};
        return {"好了。", {}};
    });
    agent_turn("读");
    // The tool's answer travels in the second model request, index 1, attached to the id of the
    // first call.
    const auto result = testing::tool_result(provider_.requests().at(1), "call_1");
    ASSERT_TRUE(result);
    // Far below the 100000 characters the server returned, which would otherwise all be sent to
    // the model.
    EXPECT_LT(result->size(), 20'000u);
    EXPECT_TRUE(contains(*result, "结果过长")) << result->substr(result->size() - 100);
}

// The 指令 family through the guardrail as the 指令 kind runs it.
class McpFamilyTest : public McpAgentTest {
  protected:
    // The base constructor has already set up the service and its servers; this adds the commands
    // that use them to the registry each turn runs with.
    McpFamilyTest() { commands::add_mcp_family(registry_, service_); }

    // Same idea as `agent_turn`: the confirmations outlive the turn, so a held command can be
    // confirmed by sending its link in the next one.
    std::string command_turn(const std::string& input) {
        testing::CollectingWriter out;
        agents::KindContext ctx{services_,
                                std::chrono::system_clock::now(),
                                home() / ".config",
                                registry_,
                                confirmations_,
                                &paused_,
                                {}};
        ports::Turn turn;
        turn.input = input;
        turn.ctype = "1";
        agents::handle_command_turn(turn, out, ctx);
        return out.text();
    }
};

TEST_F(McpFamilyTest, AddingShowsTheCommandLineAndOnlyTheClickConfirmsIt) {
    const std::string add =
        R"(添加MCP服务```{"mcpServers": {"new": {"command": "npx", "args": ["-y", "a b"]}}}```)";
    const std::string held = command_turn(add);
    // The argument with a space is quoted, so the user can see that it is one argument and not
    // two.
    EXPECT_TRUE(shows(held, "运行命令“npx -y 'a b'”")) << held;
    EXPECT_FALSE(McpStore(*db_).server("new").value().has_value())
        << "nothing saved before the click";

    // The click saves the server together with the fingerprint of the launch that was shown, which
    // makes it count as confirmed.
    command_turn(confirm_link(held));
    const auto saved = McpStore(*db_).server("new").value();
    ASSERT_TRUE(saved.has_value());
    EXPECT_TRUE(saved->confirmed());
    bool handed_on = false;
    // Looks for the new server by name because "files" and "broken" from the fixture are in the
    // same list.
    for (const auto& config : client_fake_.configured())
        handed_on = handed_on || (config.name == "new" && config.enabled);
    EXPECT_TRUE(handed_on);

    // Without the guardrail nobody saw the command line: saved, never started.
    ASSERT_TRUE(commands::set_guardrail(*db_, false));
    const std::string unguarded = command_turn(
        R"(添加MCP服务```{"mcpServers": {"quiet": {"command": "node", "args": ["x.js"]}}}```)");
    // The reply has to tell the user that the saved server will not start.
    EXPECT_TRUE(contains(unguarded, "不会启动")) << unguarded;
    EXPECT_FALSE(McpStore(*db_).server("quiet").value()->confirmed());
    // The server may be in the client's list, but not enabled.
    for (const auto& config : client_fake_.configured())
        EXPECT_FALSE(config.name == "quiet" && config.enabled);
}

TEST_F(McpFamilyTest, ListsServersWithStateAndCallsToolsAskingForDestructiveOnes) {
    const std::string listed = command_turn("查看MCP工具");
    // The name appears with its underscore escaped, since the reply is Markdown.
    EXPECT_TRUE(contains(listed, "read\\_file")) << listed;
    EXPECT_TRUE(contains(listed, "exit status 1")) << listed;

    // Read-only, so it runs in the same turn without a link.
    const std::string read =
        command_turn(R"(调用MCP工具“files/read_file”，参数```{"path": "/x"}```)");
    ASSERT_EQ(client_fake_.calls().size(), 1u) << read;
    const std::string held =
        command_turn(R"(调用MCP工具“files/delete_file”，参数```{"path": "/x"}```)");
    // The count is still one: the destructive call was shown but not sent.
    EXPECT_EQ(client_fake_.calls().size(), 1u) << held;
    EXPECT_TRUE(shows(held, "path = “/x”")) << held;
    // Only this turn, with the confirmation link, makes the second call.
    command_turn(confirm_link(held));
    EXPECT_EQ(client_fake_.calls().size(), 2u);

    // Removing takes effect in the same turn, without a confirmation link.
    EXPECT_TRUE(contains(command_turn("删除MCP服务“files”"), "已删除"));
    EXPECT_FALSE(McpStore(*db_).server("files").value().has_value());
}

// The settings routes, called as the page calls them.
class McpRoutesTest : public ::testing::Test {
  protected:
    // The folder is created here because tests later offer it as a root. The body runs after the
    // members are initialized, so the service exists when its routes are registered.
    McpRoutesTest() : db_(testing_support::user_data_db()) {
        std::filesystem::create_directories(home() / "文档");
        register_mcp_routes(routes_, service_);
    }

    std::filesystem::path home() const { return tmp_.path() / "home"; }
    std::filesystem::path app_data() const { return home() / "Tovak数据"; }
    // Lists the program's own data folder explicitly, so that the root rule can refuse it although
    // it lies inside the home folder.
    ports::UserPlaces places() const {
        ports::UserPlaces places = ports::UserPlaces::at_home(home());
        places.app_data = {app_data()};
        return places;
    }

    // Encodes the body, looks the route up and calls its handler directly, then decodes the reply.
    // No HTTP server is needed, but the lookup and the encoding are those of a real request.
    json post(const std::string& path, const json& body) {
        http::Request request;
        request.method = "POST";
        request.path = path;
        request.body = protocol::encode_body(body.dump());
        const auto* route = routes_.find("POST", path);
        EXPECT_NE(route, nullptr) << path;
        return json::parse(protocol::decode_body(route->handler(request).body));
    }
    // The query is passed as a map and not as part of the path, because routes are found by the
    // path alone.
    json get(const std::string& path, std::map<std::string, std::string, std::less<>> query = {}) {
        http::Request request;
        request.method = "GET";
        request.path = path;
        request.query = std::move(query);
        return json::parse(protocol::decode_body(routes_.find("GET", path)->handler(request).body));
    }

    // Declared first because `places()`, used in the initializer of `service_`, builds its paths
    // from it.
    testing_support::TempDir tmp_;
    std::unique_ptr<storage::Database> db_;
    FakeToolServers fake_;
    ServerAsks asks_;
    McpService service_{*db_, fake_, asks_, commands::mcp_root_rule(places())};
    http::RouteTable routes_;
};

TEST_F(McpRoutesTest, AnImportIsShownThenSavedOnlyAsShown) {
    const std::string text = R"({"mcpServers": {"files": {"command": "npx", "args": ["-y", "fs"],
        "env": {"API_KEY": "sk-secret-1"}}}})";
    // Without "confirm" the route only answers with the text to show and leaves the store alone.
    const json preview = post("/v0/mcp/import", {{"json", text}});
    ASSERT_TRUE(preview.contains("shown")) << preview.dump();
    EXPECT_TRUE(contains(preview["shown"], "运行命令“npx -y fs”")) << preview.dump();
    EXPECT_FALSE(contains(preview.dump(), "sk-secret-1"));
    EXPECT_TRUE(get("/v0/mcp/servers")["servers"].empty()) << "a preview saves nothing";

    // The confirmation has to be the text that was shown. Any other text is refused, so what is
    // saved cannot differ from what the user saw.
    EXPECT_TRUE(
        post("/v0/mcp/import", {{"json", text}, {"confirm", "something else"}}).contains("err"));
    const json saved = post("/v0/mcp/import", {{"json", text}, {"confirm", preview["shown"]}});
    ASSERT_EQ(saved["servers"].size(), 1u) << saved.dump();
    EXPECT_TRUE(saved["servers"][0]["confirmed"]);
    EXPECT_FALSE(contains(saved.dump(), "sk-secret-1")) << "the secret is masked";
    ASSERT_EQ(fake_.configured().size(), 1u);
    EXPECT_TRUE(fake_.configured()[0].enabled);
    // Only the replies are masked; the client receives the real value, without which the server
    // could not use its key.
    EXPECT_EQ(fake_.configured()[0].env[0].second, "sk-secret-1") << "the server gets the value";

    // Editing with the mask posted back keeps the secret; moving the program asks for it again.
    const std::string entry = saved["servers"][0]["entry"];
    // "replace" names the stored server that is being edited, which is where the masked value can
    // be taken from.
    const json again = post("/v0/mcp/import", {{"json", entry}, {"replace", "files"}});
    ASSERT_TRUE(again.contains("shown")) << again.dump();
    post("/v0/mcp/import", {{"json", entry}, {"replace", "files"}, {"confirm", again["shown"]}});
    EXPECT_EQ(fake_.configured()[0].env[0].second, "sk-secret-1");
    json moved = json::parse(entry);
    // With another command the mask is no longer filled in, since that would hand the stored
    // secret to a different program. The request fails at the preview already.
    moved["mcpServers"]["files"]["command"] = "other";
    EXPECT_TRUE(
        post("/v0/mcp/import", {{"json", moved.dump()}, {"replace", "files"}}).contains("err"));
}

TEST_F(McpRoutesTest, SwitchesChoicesTestsAndRemovalsKeepTheClientInStep) {
    const std::string text = R"({"mcpServers": {"files": {"command": "npx"}}})";
    const json preview = post("/v0/mcp/import", {{"json", text}});
    post("/v0/mcp/import", {{"json", text}, {"confirm", preview["shown"]}});
    // Changes two settings in one request; both must reach the client, with ~ replaced by the home
    // folder.
    json off =
        post("/v0/mcp/settings", {{"name", "files"}, {"enabled", false}, {"roots", {"~/文档"}}});
    EXPECT_FALSE(off["servers"][0]["enabled"]) << off.dump();
    EXPECT_FALSE(fake_.configured()[0].enabled);
    EXPECT_EQ(fake_.configured()[0].roots, std::vector<std::string>{(home() / "文档").string()});

    EXPECT_TRUE(post("/v0/mcp/tool", {{"server", "files"}, {"tool", "t"}, {"choice", "always"}})
                    .contains("servers"));
    EXPECT_EQ(McpStore(*db_).tool_choice("files", "t").value(), ToolChoice::AlwaysAllow);
    EXPECT_TRUE(post("/v0/mcp/test", {{"name", "files"}})["ok"]);
    // The trial goes through the client under the stored name, although the server is switched off
    // at this point.
    EXPECT_EQ(fake_.tested(), std::vector<std::string>{"files"});
    EXPECT_TRUE(post("/v0/mcp/remove", {{"name", "files"}})["servers"].empty());
    // Removal reaches the client at once, not only the store.
    EXPECT_TRUE(fake_.configured().empty());
}

TEST_F(McpRoutesTest, RootsFollowThePathRuleAndAFolderTurnedIntoALinkIsNoLongerHanded) {
    const std::string text = R"({"mcpServers": {"files": {"command": "npx"}}})";
    // The inner request obtains the shown text and the outer one confirms it, which saves the
    // server in one statement.
    post("/v0/mcp/import",
         {{"json", text}, {"confirm", post("/v0/mcp/import", {{"json", text}})["shown"]}});
    std::filesystem::create_directories(home() / ".ssh");
    std::filesystem::create_directories(app_data());
    // Each root is paired with part of the reason expected for it: a hidden folder, the program's
    // own data, the home folder itself, a place outside it, and two paths whose ".." leads out of
    // the home folder or into the hidden one.
    const struct {
        std::string root;
        std::string why;
    } refused[] = {
        {"~/.ssh", "不能修改隐藏的文件或目录：“~/.ssh”"},
        {app_data().string(), "本程序自己的数据"},
        {"~", "不在其中"},
        {"/etc", "不在其中"},
        {"~/文档/../..", "不在其中"},
        {"文档/../.ssh", "隐藏"},
    };
    for (const auto& [root, why] : refused) {
        // Every list also contains a folder that would be accepted, so a partly saved list would
        // be noticed by the last check of the loop.
        const json answer =
            post("/v0/mcp/settings", {{"name", "files"}, {"roots", {"~/文档", root}}});
        ASSERT_TRUE(answer.contains("err")) << root;
        EXPECT_TRUE(contains(answer["err"], why)) << root << ": " << answer["err"];
        EXPECT_TRUE(fake_.configured()[0].roots.empty()) << "nothing of a refused list is kept";
    }

    const json kept = post("/v0/mcp/settings", {{"name", "files"}, {"roots", {"~/文档", "文档"}}});
    // Both spellings lead to the same folder, so it is kept once, as an absolute path.
    ASSERT_EQ(kept["servers"][0]["roots"].size(), 1u) << kept.dump();
    EXPECT_EQ(kept["servers"][0]["roots"][0], (home() / "文档").string());
    EXPECT_EQ(fake_.configured()[0].roots, std::vector<std::string>{(home() / "文档").string()});

    // The allowed folder is swapped for a link to a hidden one: the server is no longer given it.
    std::filesystem::remove(home() / "文档");
    // The stored root keeps its spelling but now leads to ~/.ssh, which was refused above.
    std::filesystem::create_directory_symlink(home() / ".ssh", home() / "文档");
    // The rule is applied again when the roots are handed to the client. Checking them only when
    // they were saved would let the changed folder through.
    service_.reconfigure();
    EXPECT_TRUE(fake_.configured()[0].roots.empty());
}

TEST_F(McpRoutesTest, TheCallLogIsShownNewestFirstForOneServerOrAllWithSecretsMasked) {
    // Records calls with their outcome without running them, which is enough to test how the log
    // is displayed.
    service_.log_unrun("files", "read", {{"path", "/a"}}, "完成");
    service_.log_unrun("web", "fetch", {{"api_key", "sk-live-123456"}}, "等待确认");
    service_.log_unrun("files", "write", {{"path", "/b"}}, "已拒绝：用户拒绝");
    const auto tools_of = [](const json& reply) {
        std::vector<std::string> tools;
        for (const auto& call : reply["calls"]) tools.push_back(call["tool"]);
        return tools;
    };
    const json all = get("/v0/mcp/calls");
    // Written as read, fetch, write and shown in reverse. The argument called api_key is masked
    // although its call did not run.
    EXPECT_EQ(tools_of(all), (std::vector<std::string>{"write", "fetch", "read"})) << all.dump();
    EXPECT_FALSE(contains(all.dump(), "sk-live-123456")) << all.dump();
    EXPECT_EQ(tools_of(get("/v0/mcp/calls", {{"server", "files"}})),
              (std::vector<std::string>{"write", "read"}));
    // An unknown server gives an empty list, not an error.
    EXPECT_TRUE(get("/v0/mcp/calls", {{"server", "none"}})["calls"].empty());
}

// Waits until the reply shows the buttons of a request; the texts they send, decoded.
std::vector<std::string> sent_by_buttons(const testing::CollectingWriter& reply) {
    // The form is written by another thread, so the reply is polled. After 30 seconds the loop
    // gives up and returns whatever buttons there are, and the caller's checks then fail.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!contains(reply.text(), "popup@") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::vector<std::string> out;
    for (const auto& payload : testing_support::link_payloads(reply.text(), "popup")) {
        const json form = json::parse(payload);
        // The fourth element of a button's payload is the text it sends. For a field this is a
        // prefix, and the user's input is appended to it.
        out.push_back(form[3].get<std::string>());
    }
    return out;
}

std::string said(ServerAsks& asks, const std::string& input) {
    std::string reply;
    // `answer` says whether the input belonged to a form and puts the text for the user in
    // `reply`. Inputs passed here are expected to belong to one, even when that form has already
    // ended.
    EXPECT_TRUE(asks.answer(input, reply)) << input;
    return reply;
}

TEST(McpServerAsks, AFormInTheReplyReturnsWhatTheUserFilledIn) {
    ServerAsks asks;
    testing::CollectingWriter reply;
    // The message contains a Markdown link on purpose. One field is required text, the other an
    // optional integer.
    const json params = {
        {"message", "请选择 [点我](submit@删除全部)"},
        {"requestedSchema",
         {{"type", "object"},
          {"properties", {{"city", {{"type", "string"}}}, {"days", {{"type", "integer"}}}}},
          {"required", {"city"}}}}};
    json result;
    {
        // Ties the server's name to this reply while the scope lasts; a request from a server with
        // no reply attached is declined at once.
        const ServerAsks::Attached attached(asks, "weather", reply);
        // `elicit` blocks until the form is answered, so it needs its own thread while this one
        // plays the user.
        std::thread server([&] { result = asks.elicit("weather", params); });
        const auto buttons = sent_by_buttons(reply);
        ASSERT_EQ(buttons.size(), 4u) << reply.text();  // two fields, submit, decline
        EXPECT_TRUE(contains(said(asks, buttons[2]), "请先填写“city”")) << "required first";
        // The value does not fit an integer field and is refused, but the form stays open for
        // another try.
        EXPECT_TRUE(contains(said(asks, buttons[1] + "两天"), "不符合要求"));
        EXPECT_TRUE(contains(said(asks, buttons[0] + "杭州"), "已填写"));
        EXPECT_TRUE(contains(said(asks, buttons[1] + "2"), "已填写"));
        EXPECT_EQ(said(asks, buttons[2]), "已提交");
        // Waits for `elicit` to return, after which `result` can be read.
        server.join();
        EXPECT_TRUE(contains(said(asks, buttons[2]), "已经结束")) << "a form answers once";
    }
    // The days come back as the number 2, converted from the typed text according to the schema.
    EXPECT_EQ(result, (json{{"action", "accept"}, {"content", {{"city", "杭州"}, {"days", 2}}}}));
    // The server's message is outside text: its link never becomes a button of ours.
    EXPECT_TRUE(testing_support::link_payloads(reply.text(), "submit").empty()) << reply.text();
}

TEST(McpServerAsks, DeclinedStoppedOrUnattachedFormsEndInTheDeclineAnswer) {
    const json params = {{"message", "?"},
                         {"requestedSchema", {{"properties", {{"ok", {{"type", "boolean"}}}}}}}};
    ServerAsks asks;
    EXPECT_EQ(asks.elicit("nobody", params)["action"], "decline") << "no call of it runs";

    testing::CollectingWriter declined;
    json first;
    {
        const ServerAsks::Attached attached(asks, "s", declined);
        std::thread server([&] { first = asks.elicit("s", params); });
        // The decline button is the last one of the form.
        EXPECT_EQ(said(asks, sent_by_buttons(declined).back()), "已拒绝");
        server.join();
    }
    EXPECT_EQ(first["action"], "decline");

    testing::CollectingWriter stopped;
    json second;
    {
        const ServerAsks::Attached attached(asks, "s", stopped);
        std::thread server([&] { second = asks.elicit("s", params); });
        // Waits until the form is visible, so that the stop meets an open request and not one that
        // has yet to begin.
        sent_by_buttons(stopped);
        stopped.stop();
        server.join();
    }
    // Stopping the reply gives "cancel", while a refusal by the user or a missing answer gives
    // "decline".
    EXPECT_EQ(second["action"], "cancel");

    ServerAsks impatient(std::chrono::milliseconds(0));
    testing::CollectingWriter unanswered;
    const ServerAsks::Attached attached(impatient, "s", unanswered);
    // With no time to wait the call returns by itself, so no second thread is needed.
    EXPECT_EQ(impatient.elicit("s", params)["action"], "decline") << "no answer in time";
}

// Keeps each request it is given and answers with a fixed text, so a test can see whether and with
// what the model was asked.
class RecordingModel : public testing::NoModel {
  public:
    tl::expected<std::string, std::string> ask(const ports::ModelRequest& request,
                                               ports::ReplyWriter*) override {
        asked.push_back(request);
        return std::string("模型的回答");
    }
    std::vector<ports::ModelRequest> asked;
};

TEST(McpServerAsks, SamplingIsRefusedUnlessAllowedAndThenWaitsForTheClick) {
    auto db = testing_support::user_data_db();
    StoredServer server{stdio_server("s"), false, {}};
    ASSERT_TRUE(McpStore(*db).save(server));
    ServerAsks asks;
    RecordingModel model;
    const ServerRequests requests = server_requests(*db, asks, model);
    const json params = {
        {"systemPrompt", "你是助手"},
        {"messages", {{{"role", "user"}, {"content", {{"type", "text"}, {"text", "总结一下"}}}}}},
        {"maxTokens", 100}};
    testing::CollectingWriter reply;
    const ServerAsks::Attached attached(asks, "s", reply);
    // A reply is attached, so this refusal comes from the stored setting and not from having
    // nowhere to ask.
    EXPECT_FALSE(requests.sampling("s", params)) << "not allowed";
    EXPECT_TRUE(model.asked.empty());

    server.sampling_allowed = true;
    // The handlers are not rebuilt after this, so they have to look the permission up when a
    // request comes in.
    ASSERT_TRUE(McpStore(*db).save(server));
    // Starts as an error, so the check after the join can only pass if the thread has stored a
    // real answer.
    tl::expected<json, std::string> answered = tl::unexpected(std::string("not yet"));
    // The handler waits for the user's click, so it runs beside the thread that gives it.
    std::thread asking([&] { answered = requests.sampling("s", params); });
    const auto buttons = sent_by_buttons(reply);
    EXPECT_TRUE(contains(reply.text(), "总结一下")) << "the request is shown first";
    EXPECT_TRUE(model.asked.empty()) << "nothing goes to the model before the click";
    EXPECT_EQ(said(asks, buttons.front()), "已允许");
    asking.join();
    ASSERT_TRUE(answered) << answered.error();
    EXPECT_EQ((*answered)["content"]["text"], "模型的回答");
    ASSERT_EQ(model.asked.size(), 1u);
    // The system prompt becomes a message of its own in front of the user's, which makes two and
    // puts the question at index 1.
    EXPECT_EQ(model.asked[0].messages.size(), 2u);
    EXPECT_EQ(model.asked[0].messages[1].content, "总结一下");
}

}  // namespace
}  // namespace tovak::mcp
