// The real TovakServer's life: stopping and restarting on the same port, the key file, empty
// inputs and provider streams that break off.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "app/server_main.h"
#include "chat/reply_registry.h"
#include "protocol/protocol.h"
#include "storage/paths.h"
#include "support/scripted_provider.h"
#include "support/server_process.h"

namespace {

namespace fs = std::filesystem;
using namespace tovak::testing;
using tovak::protocol::kEndMarker;
using tovak::protocol::salted_hash;
using namespace std::chrono_literals;

// The same message id gives the same reply id each time, so a test can ask for mid("running")
// again after several restarts without having stored it.
std::string mid(const std::string& message_id) { return salted_hash(message_id); }

// Tells whether something speaks HTTP on the port. An error status counts too, since httplib's
// result is true once a response has arrived. The connection timeout is 0 s plus 300000 µs, so a
// dead port costs at most 0.3 s to connect to.
bool answers(int port) {
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(0, 300000);
    return static_cast<bool>(client.Get("/"));
}

// Tries the condition every 20 ms until the limit has passed. The steady clock keeps changes of
// the system time from stretching or cutting the wait.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(20ms);
    }
    // One last try, for a condition that came true during the final sleep. It also means that a
    // limit of zero still checks once.
    return condition();
}

// Starts no server by itself: the tests own their ServerProcess objects, because they need two at
// a time, or one that fails to start. Folder, port and provider stay the same throughout a test,
// so a later server takes over the data and address of an earlier one.
class LifecycleTest : public ::testing::Test {
  protected:
    // Returns the object even when the start failed. The function has a return value, so it can
    // only record the failure and let the test go on.
    std::unique_ptr<ServerProcess> start_server() {
        auto server = std::make_unique<ServerProcess>(dir_.path(), port_);
        EXPECT_TRUE(server->start()) << "server did not start";
        return server;
    }

    // Takes the client as a parameter because these tests make a new one for each server or key.
    void use_model(PageClient& page, const std::string& model) {
        const Reply r = page.use_text_model(provider_.base_url(), model);
        ASSERT_FALSE(nlohmann::json::parse(r.body)["apis"].empty()) << r.body;
    }

    fs::path key_file() const { return dir_.path() / TOVAK_APP_ID / "mk"; }

    TempDir dir_;
    int port_ = free_loopback_port();
    ScriptedProvider provider_;
};

// `off` followed at once by a new start (the page's "重启服务") ends with the new server
// answering, every time, even with a kept-alive connection open and a reply being written.
TEST_F(LifecycleTest, OffThenImmediateStartLeavesTheNewServerRunning) {
    auto current = start_server();
    {
        PageClient page(port_, current->request_key());
        // The slow script keeps a reply open on purpose, so that the first "off" arrives while it
        // is being written.
        use_model(page, "slow");
        ASSERT_EQ(page.chatmsg(mid("running"), "x").body, "ok");
        ASSERT_FALSE(page.wait_contains(mid("running"), "t1 ").empty());
    }
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        PageClient page(port_, current->request_key());
        // A second connection, opened by the GET before "off" is sent. It checks that stopping
        // covers connections already open, not just new ones.
        httplib::Client kept_alive("127.0.0.1", port_);
        kept_alive.set_keep_alive(true);
        kept_alive.set_read_timeout(5, 0);
        ASSERT_TRUE(kept_alive.Get("/"));

        ASSERT_EQ(page.off().body, "ok");
        // The stopping server takes no new work, not even on a connection it had open.
        const std::string target = "/v0/chat/chatmsg?id=0&dt=0&hc=0&x=false&st=4&mk=" + page.mk() +
                                   "&mid=" + mid("late" + std::to_string(round));
        const auto late = kept_alive.Post(target, {{"Origin", "tovak://app"}},
                                          tovak::protocol::encode_body("hi"), "text/plain");
        // The stopping server may have dropped the connection, in which case there is no response
        // to look at. If one comes, its body is still encoded here, unlike the replies of
        // PageClient, and must not say "ok".
        if (late) {
            EXPECT_NE(tovak::protocol::decode_body(late->body), "ok");
        }

        // Started without waiting for the old process to exit, so for a moment both may want the
        // port. The new one has to wait for it instead of giving up.
        auto next = std::make_unique<ServerProcess>(dir_.path(), port_);
        ASSERT_TRUE(next->start());

        EXPECT_EQ(current->wait_exit(5000), 0) << "the stopped server did not exit promptly";
        // The old process has exited by now, so an answer can come only from the new one, which
        // may need a moment to take the port.
        ASSERT_TRUE(eventually([&] { return answers(port_); }));
        EXPECT_TRUE(next->running()) << "the new server gave up instead of taking the port";
        // The new server becomes the one to be stopped in the next round; the old ServerProcess is
        // released here.
        current = std::move(next);
    }
    // The reply that was being written when the first server stopped was saved with a note.
    PageClient page(port_, current->request_key());
    // Read after ten changes of server, so the text and its note must have been stored and not
    // just held in memory.
    const std::string saved = page.wait_final(mid("running"));
    EXPECT_TRUE(saved.starts_with("t0 t1 ")) << saved;
    EXPECT_NE(saved.find(tovak::chat::kInterruptedNote), std::string::npos) << saved;
}

// A crash (kill -9) right after a poll: what that poll showed comes back when the page resumes.
TEST_F(LifecycleTest, NothingAPollShowedIsLostInACrash) {
    auto server = start_server();
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        PageClient page(port_, server->request_key());
        use_model(page, "quick");
        const std::string id = mid("crash-" + std::to_string(round));
        ASSERT_EQ(page.chatmsg(id, "x").body, "ok");
        std::string shown;
        // Polls as the page does, passing the length of the last body. An empty answer means no
        // news and leaves both values alone. The token waited for is 4 + 3 * round, that is q4, q7
        // and q10, so each crash hits at a different depth. The space after the number keeps a
        // shorter number from matching a longer one.
        for (std::size_t len = 0;
             shown.find("q" + std::to_string(4 + round * 3) + " ") == std::string::npos;) {
            const Reply r = page.chatmsg2(id, len);
            // The marker would mean that the script ended before the kill, and the round would
            // then test nothing.
            ASSERT_FALSE(r.body.ends_with(kEndMarker)) << r.body;
            if (!r.body.empty()) {
                shown = r.body;
                len = shown.size();
            }
        }
        server->kill_hard();
        server = start_server();
        PageClient resumed_page(port_, server->request_key());
        const std::string resumed = resumed_page.wait_final(id);
        // The local variable hides the function of the same name, hence the full qualification. It
        // strips the marks from the raw body, since wait_final returns visible text.
        EXPECT_TRUE(resumed.starts_with(tovak::testing::shown(shown)))
            << "shown: " << shown << "\nresumed: " << resumed;
        EXPECT_NE(resumed.find(tovak::chat::kInterruptedNote), std::string::npos);
    }
}

TEST_F(LifecycleTest, AServerOfOursThatKeepsRunningIsLeftAlone) {
    auto server = start_server();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(server->run_second_instance(), 0);
    // It gives up at once rather than waiting for a port that is not being released.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
    EXPECT_TRUE(server->running());
}

TEST_F(LifecycleTest, AKeyFileThatIsAFolderEndsTheStartWithAClearMessage) {
    // A folder in the place of the file can be neither read nor replaced as a key file. It is
    // created before the first start, so the server meets it at once.
    fs::create_directories(key_file());
    ServerProcess server(dir_.path(), port_);
    // Used here although no first instance exists, because it runs the process to its end and
    // returns the exit status.
    EXPECT_EQ(server.run_second_instance(), tovak::app::kExitKeyFileUnusable);
    const std::string log = read_file(server.log_file());
    EXPECT_NE(log.find("key file cannot be used"), std::string::npos) << log;
    EXPECT_NE(log.find(key_file().string()), std::string::npos) << log;
    // The process must end without leaving anything listening on the port.
    EXPECT_FALSE(answers(port_));
}

TEST_F(LifecycleTest, AReplacedKeyFileIsFollowedWithoutARestart) {
    auto server = start_server();
    const std::string old_key = server->request_key();
    {
        const fs::path fresh = key_file().string() + ".fresh";
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the rename. Renaming within one folder swaps the file in a single step: the
        // server sees the old content or the new, not half of it.
        std::ofstream(fresh) << "a-new-key-file-written-by-someone-else";
        fs::rename(fresh, key_file());
    }
    // Asked for again after the swap, it gives the key that belongs to the new file; the assertion
    // makes sure that the two really differ.
    const std::string new_key = server->request_key();
    ASSERT_NE(new_key, old_key);

    PageClient page(port_, new_key);
    use_model(page, "plain");
    EXPECT_EQ(page.chatmsg(mid("fresh"), "hi").body, "ok");
    EXPECT_EQ(page.wait_final(mid("fresh")), "你好，世界");
    PageClient stale(port_, old_key);
    // The old key must stop working, or the server would accept both from now on.
    EXPECT_NE(stale.chatmsg(mid("stale"), "hi").body, "ok");
    EXPECT_EQ(page.off().body, "ok");
    EXPECT_EQ(server->wait_exit(5000), 0);
}

// The envelope of an empty text is just the 64 key bytes; they are not the input.
TEST_F(LifecycleTest, AnEmptyInputIsAnsweredWithoutAskingAnyone) {
    auto server = start_server();
    PageClient page(port_, server->request_key());
    use_model(page, "plain");
    // All five kinds are tried with the same empty text, since each must give the fixed reply and
    // leave the provider alone.
    for (const std::string kind : {"0", "1", "2", "3", "4"}) {
        SCOPED_TRACE("kind " + kind);
        const std::string id = mid("empty-" + kind);
        ASSERT_EQ(page.chatmsg(id, "", kind, 5).body, "ok");
        EXPECT_EQ(page.wait_final(id), tovak::chat::kEmptyInputReply);
    }
    // This list holds chat requests; fetching the model list while saving the settings does not
    // count here.
    EXPECT_TRUE(provider_.requests().empty()) << provider_.last_request().dump();

    // A body shorter than the key is no envelope at all.
    const Reply broken = page.raw(
        "POST", "/v0/chat/chatmsg?id=0&dt=0&hc=0&x=false&st=4&mk=" + page.mk() + "&mid=" + mid("b"),
        {{"Origin", "tovak://app"}}, "short");
    // "short" has 5 bytes, fewer than the 64 of the key. That is a malformed request and gets a
    // 400, while an empty text is well formed and gets a normal reply.
    EXPECT_EQ(broken.status, 400);

    // Nothing of the refused inputs is sent along later.
    ASSERT_EQ(page.chatmsg(mid("after"), "hi", "4", 5).body, "ok");
    page.wait_final(mid("after"));
    // Up to 5 earlier exchanges of kind 4 were allowed, and one with an empty input exists. The
    // count of 2, the system message and "hi", shows that it was left out.
    EXPECT_EQ(provider_.last_request()["messages"].size(), 2u) << provider_.last_request().dump();
}

TEST_F(LifecycleTest, AStreamThatBreaksOffIsReportedAndKeptOutOfTheHistory) {
    auto server = start_server();
    PageClient page(port_, server->request_key());

    use_model(page, "truncated");
    ASSERT_EQ(page.chatmsg(mid("cut"), "问题一", "0", 5).body, "ok");
    const std::string cut = page.wait_final(mid("cut"));
    // The part that did arrive is kept and shown, with the note after it.
    EXPECT_TRUE(cut.starts_with("半句话")) << cut;
    EXPECT_NE(cut.find("回答没有完整收到"), std::string::npos) << cut;
    EXPECT_NE(read_file(server->log_file()).find("the answer is cut off"), std::string::npos);

    // A finish reason without "[DONE]" is a complete answer.
    use_model(page, "finish-no-done");
    ASSERT_EQ(page.chatmsg(mid("whole"), "问题二", "0", 5).body, "ok");
    // Compared for equality, so a note added by mistake would fail the test.
    EXPECT_EQ(page.wait_final(mid("whole")), "完整");

    use_model(page, "plain");
    ASSERT_EQ(page.chatmsg(mid("next"), "问题三", "0", 5).body, "ok");
    page.wait_final(mid("next"));
    // dump() leaves characters outside ASCII as they are by default, so the Chinese texts can be
    // searched for directly.
    const std::string sent = provider_.last_request()["messages"].dump();
    EXPECT_EQ(sent.find("半句"), std::string::npos) << sent;
    // The question of the broken exchange has to go along with its answer; a question left alone
    // would reach the model as if it had not been answered.
    EXPECT_EQ(sent.find("问题一"), std::string::npos) << sent;
    EXPECT_NE(sent.find("问题二"), std::string::npos) << sent;
    EXPECT_NE(sent.find("完整"), std::string::npos) << sent;
}

// "清空记录" in the page: the kind's earlier turns no longer reach the model; other kinds keep
// theirs.
TEST_F(LifecycleTest, ClearingAKindsHistoryLeavesTheNextTurnWithoutEarlierTurns) {
    auto server = start_server();
    PageClient page(port_, server->request_key());
    use_model(page, "plain");
    // Kind 4 and kind 0 each get one exchange with a distinct text, so the later requests show
    // which of them was cleared.
    ASSERT_EQ(page.chatmsg(mid("agent-1"), "智能体的旧问题", "4", 5).body, "ok");
    page.wait_final(mid("agent-1"));
    ASSERT_EQ(page.chatmsg(mid("chat-1"), "对话的旧问题", "0", 5).body, "ok");
    page.wait_final(mid("chat-1"));

    const std::string clear = "/v0/chat/clearhistory?id=" + tovak::protocol::fixed_request_id() +
                              "&mk=" + page.mk() + "&st=4";
    // The same request with a wrong key has to be turned down before the valid one is sent.
    EXPECT_NE(page.raw("POST",
                       "/v0/chat/clearhistory?id=" + tovak::protocol::fixed_request_id() +
                           "&mk=" + std::string(64, 'f') + "&st=4",
                       {{"Origin", "tovak://app"}})
                  .body,
              "ok");
    EXPECT_EQ(page.raw("POST", clear, {{"Origin", "tovak://app"}}).body, "ok");

    ASSERT_EQ(page.chatmsg(mid("agent-2"), "新问题", "4", 5).body, "ok");
    page.wait_final(mid("agent-2"));
    const std::string agent = provider_.last_request()["messages"].dump();
    // The searched word is part of both old questions, so this also rules out that kind 0's
    // history ended up in kind 4.
    EXPECT_EQ(agent.find("旧问题"), std::string::npos) << agent;
    EXPECT_EQ(provider_.last_request()["messages"].size(), 2u) << agent;

    ASSERT_EQ(page.chatmsg(mid("chat-2"), "再问", "0", 5).body, "ok");
    page.wait_final(mid("chat-2"));
    const std::string chat = provider_.last_request()["messages"].dump();
    EXPECT_NE(chat.find("对话的旧问题"), std::string::npos) << chat;
    EXPECT_EQ(chat.find("智能体的旧问题"), std::string::npos) << chat;
}

// 重新生成, 删除 and 编辑 in the page: the exchanges it removed or replaced no longer reach the
// model, the others do.
TEST_F(LifecycleTest, ForgottenExchangesNoLongerReachTheModel) {
    auto server = start_server();
    PageClient page(port_, server->request_key());
    use_model(page, "plain");
    for (const std::string name : {"one", "two", "three"}) {
        ASSERT_EQ(page.chatmsg(mid("agent-" + name), "问题" + name, "4", 10).body, "ok");
        page.wait_final(mid("agent-" + name));
    }
    // Ends with an open list: the reply ids are appended, separated by commas, so one request can
    // remove several exchanges.
    const std::string forget = "/v0/chat/forget?id=" + tovak::protocol::fixed_request_id() +
                               "&mk=" + page.mk() + "&st=4&mids=";
    EXPECT_EQ(page.raw("POST", forget + mid("agent-two") + "," + mid("agent-three"),
                       {{"Origin", "tovak://app"}})
                  .body,
              "ok");
    // The decoded value "not a mid" does not have the form of a reply id. The request is refused
    // as malformed rather than answered with "ok".
    EXPECT_EQ(page.raw("POST", forget + "not%20a%20mid", {{"Origin", "tovak://app"}}).status, 400);

    // Asks for up to 10 earlier exchanges, more than exist, so a missing one was forgotten and not
    // cut off by the limit.
    ASSERT_EQ(page.chatmsg(mid("agent-four"), "问题four", "4", 10).body, "ok");
    page.wait_final(mid("agent-four"));
    const std::string sent = provider_.last_request()["messages"].dump();
    EXPECT_NE(sent.find("问题one"), std::string::npos) << sent;
    EXPECT_EQ(sent.find("问题two"), std::string::npos) << sent;
    EXPECT_EQ(sent.find("问题three"), std::string::npos) << sent;
}

// "已清空 · 撤销": the cleared history comes back once; a kind that has had a new exchange since
// keeps only that one, whole.
TEST_F(LifecycleTest, AClearedHistoryIsRestoredOnlyWhileNothingNewCameSince) {
    auto server = start_server();
    PageClient page(port_, server->request_key());
    use_model(page, "plain");
    const std::string query =
        "?id=" + tovak::protocol::fixed_request_id() + "&mk=" + page.mk() + "&st=4";
    // The three steps differ only in the route; key, id and kind 4 are the same for each.
    const auto post = [&](const std::string& route) {
        return page.raw("POST", "/v0/chat/" + route + query, {{"Origin", "tovak://app"}});
    };
    ASSERT_EQ(page.chatmsg(mid("agent-old"), "旧问题", "4", 10).body, "ok");
    page.wait_final(mid("agent-old"));

    EXPECT_EQ(post("clearhistory").body, "ok");
    EXPECT_EQ(post("restorehistory").body, "ok");
    // Shows that the old question is back, and also adds a new exchange, so the restore that
    // follows has nothing left to take back.
    ASSERT_EQ(page.chatmsg(mid("agent-back"), "恢复后", "4", 10).body, "ok");
    page.wait_final(mid("agent-back"));
    std::string sent = provider_.last_request()["messages"].dump();
    EXPECT_NE(sent.find("旧问题"), std::string::npos) << sent;
    EXPECT_EQ(post("restorehistory").status, 409) << "nothing cleared to take back";

    // This second clear removes two exchanges, the restored one and "恢复后". Both are looked for at
    // the end.
    EXPECT_EQ(post("clearhistory").body, "ok");
    ASSERT_EQ(page.chatmsg(mid("agent-new"), "清空后的新问题", "4", 10).body, "ok");
    page.wait_final(mid("agent-new"));
    // The new exchange has ended the chance to undo. Restoring now would put old turns beside the
    // new one, so the server answers 409 and changes nothing.
    const Reply late = post("restorehistory");
    EXPECT_EQ(late.status, 409);
    EXPECT_EQ(late.body, "已无法恢复");
    ASSERT_EQ(page.chatmsg(mid("agent-last"), "再问", "4", 10).body, "ok");
    page.wait_final(mid("agent-last"));
    sent = provider_.last_request()["messages"].dump();
    // The refused restore must not have harmed the new exchange, and neither of the cleared ones
    // may have come back with it.
    EXPECT_NE(sent.find("清空后的新问题"), std::string::npos) << sent;
    EXPECT_EQ(sent.find("旧问题"), std::string::npos) << sent;
    EXPECT_EQ(sent.find("恢复后"), std::string::npos) << sent;
}

}  // namespace
