// The real TovakServer binary against a scripted provider, spoken to the way the page does.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "protocol/protocol.h"
#include "support/scripted_provider.h"
#include "support/server_process.h"

namespace {

using namespace tovak::testing;
using tovak::protocol::kEndMarker;
using tovak::protocol::salted_hash;
using namespace std::chrono_literals;

// Fixture that gives each test its own data folder, loopback port, scripted provider, server
// process and page client, so no state leaks between tests. SetUp starts the server, use_model
// points it at a script of the provider, and turn runs one whole exchange. Members are destroyed
// in reverse order of declaration: the page client and the server go before the provider and the
// folder they work with.
class ServerTest : public ::testing::Test {
  protected:
    void SetUp() override { start_server(); }

    // Builds a server on the fixture's folder and port, then a client holding that server's key.
    // With the defaults the environment gains nothing and ServerProcess gets an empty path for the
    // binary. An ASSERT here leaves just this helper: when SetUp called it, gtest skips the test
    // body, but after restart() the test would go on with the old page_.
    void start_server(std::map<std::string, std::string> env = {},
                      std::filesystem::path binary = {}) {
        // The assignment destroys the previous ServerProcess before start() runs below. A caller
        // that replaces a running server kills it first, because both use the same port.
        server_ =
            std::make_unique<ServerProcess>(dir_.path(), port_, std::move(env), std::move(binary));
        ASSERT_TRUE(server_->start()) << "server did not start";
        page_ = std::make_unique<PageClient>(port_, server_->request_key());
    }

    // Simulates a crash: the process is killed rather than asked to stop, and the next one gets
    // the same folder and port, so it finds whatever had been saved. The defaults of start_server
    // apply, so environment switches from an earlier start are not carried over. page_ is replaced
    // as well.
    void restart() {
        server_->kill_hard();
        start_server();
    }

    // Saves the provider address and model through the page's own route. An empty base_url means
    // the scripted provider, whose scripts are chosen by model name. A refused setting comes back
    // with an empty "apis" list, which is what the assertion looks for; an address that merely
    // cannot be reached is still saved and passes.
    void use_model(const std::string& model, const std::string& base_url = {}) {
        const Reply r =
            page_->use_text_model(base_url.empty() ? provider_.base_url() : base_url, model);
        ASSERT_FALSE(nlohmann::json::parse(r.body)["apis"].empty()) << r.body;
    }

    // A reply identifier the way the page makes one from a message id.
    static std::string mid(const std::string& message_id) { return salted_hash(message_id); }

    // Runs one exchange to its end and returns the final text without the end marker. `st` is the
    // kind of conversation and `hc` the number of earlier exchanges to send along, so the default
    // 0 sends none. The check is an EXPECT because gtest's ASSERT macros need a function that
    // returns void.
    std::string turn(const std::string& message_id, const std::string& input,
                     const std::string& st = "0", int hc = 0) {
        const Reply r = page_->chatmsg(mid(message_id), input, st, hc);
        EXPECT_EQ(r.body, "ok");
        return page_->wait_final(mid(message_id));
    }

    TempDir dir_;
    // Chosen once per test and kept, so a restarted server comes back where the page expects it.
    int port_ = free_loopback_port();
    ScriptedProvider provider_;
    std::unique_ptr<ServerProcess> server_;
    std::unique_ptr<PageClient> page_;
};

TEST_F(ServerTest, RelayedReplyEndsWithTheMarkerAndCountsTokens) {
    use_model("plain");
    EXPECT_EQ(turn("msg-plain", "你好"), "你好，世界");
    const auto apis = nlohmann::json::parse(page_->get_apis().body);
    // The total is a JSON string, not a number; comparing with 42 would fail.
    EXPECT_EQ(apis["modelinfo"]["totaltoken"], "42");
    EXPECT_EQ(provider_.last_request()["stream"], true);
}

// With no name saved, the server has to pick one itself. The provider's list holds the single
// model "plain", so the request must carry that name and the answer is the plain script's.
TEST_F(ServerTest, EmptyModelNameUsesTheFirstListedModel) {
    use_model("");
    EXPECT_EQ(turn("msg-listed", "hi"), "你好，世界");
    EXPECT_EQ(provider_.last_request()["model"], "plain");
}

// `len` is the number of bytes the page already holds. Equal to the server's length, the poll is
// held; different, it is answered at once with the whole text. The "pause" script leaves a gap
// after "first" that is long enough to try both.
TEST_F(ServerTest, PollWithLenIsEmptyUntilTheTextGrows) {
    use_model("pause");
    const std::string id = mid("msg-pause");
    ASSERT_EQ(page_->chatmsg(id, "x").body, "ok");
    // This helper returns the visible text, which is shorter than what was sent. The length for
    // the next polls must therefore come from a raw body, fetched below with `len` 0.
    ASSERT_EQ(page_->wait_contains(id, "first"), "first");
    // The text as received, with its reply mark and the span the model's text is in.
    const std::string received = page_->chatmsg2(id, 0).body;
    ASSERT_EQ(shown(received), "first");
    // Nothing beyond the bytes the page has: held, then answered empty.
    EXPECT_EQ(page_->chatmsg2(id, received.size()).body, "");
    // A page that holds a different length gets the whole text again.
    EXPECT_EQ(page_->chatmsg2(id, 3).body, received);
    EXPECT_EQ(page_->wait_final(id), "first second");
    // After the end, every poll gets the whole text and the marker, whatever `len` says.
    EXPECT_EQ(shown(page_->chatmsg2(id, 12).body), "first second" + std::string(kEndMarker));
}

// When a poll carries no length, the server itself has to remember what it has already answered
// for this reply. Each new state is then handed out once, and a poll with nothing new comes back
// empty.
TEST_F(ServerTest, PollWithoutLenAnswersEachChangeOnce) {
    use_model("pause");
    const std::string id = mid("hidden-turn");
    ASSERT_EQ(page_->chatmsg(id, "x").body, "ok");
    std::string first;
    // A poll that comes before the first token is empty, so several may be needed. The bound of 50
    // makes a silent server fail the test instead of hanging it.
    for (int i = 0; i < 50 && first.empty(); ++i)
        first = shown(page_->chatmsg2(id, std::nullopt).body);
    EXPECT_EQ(first, "first");
    EXPECT_EQ(page_->chatmsg2(id, std::nullopt).body, "") << "the same change twice";
    std::string last;
    // Text without the marker may arrive first, so the loop goes on until a poll brings the end.
    for (int i = 0; i < 10 && !last.ends_with(kEndMarker); ++i)
        last = shown(page_->chatmsg2(id, std::nullopt).body);
    EXPECT_EQ(last, "first second" + std::string(kEndMarker));
}

TEST_F(ServerTest, HeldPollAnswersWithTheNextToken) {
    use_model("slow");
    const std::string id = mid("msg-slow");
    ASSERT_EQ(page_->chatmsg(id, "x").body, "ok");
    ASSERT_FALSE(page_->wait_contains(id, "t1 ").empty());
    const std::string now = page_->chatmsg2(id, 0).body;
    // Tokens come every 150 ms and a poll is held up to a second: it must carry news.
    const std::string next = page_->chatmsg2(id, now.size()).body;
    // The check also holds if a token slips in between the two polls: the lengths then differ and
    // the longer text is answered at once. An empty body would fail here, because a size of 0 is
    // not greater than now.size().
    EXPECT_GT(next.size(), now.size());
    EXPECT_TRUE(next.starts_with(now));
    // Ends the slow reply instead of leaving it running while the fixture is torn down.
    page_->cl(id);
}

TEST_F(ServerTest, CancelEndsTheReplyWithItsTextSoFar) {
    use_model("slow");
    const std::string id = mid("msg-cancel");
    ASSERT_EQ(page_->chatmsg(id, "x").body, "ok");
    // Seeing "t2 " first guarantees that t0, t1 and t2 were received before the cancel, which is
    // what the prefix check below relies on.
    ASSERT_FALSE(page_->wait_contains(id, "t2 ").empty());
    EXPECT_EQ(page_->cl(id).body, "已停止");
    // Keeps the marks that separate model text from server text; shown() strips them for the
    // checks on the visible words.
    const std::string marked = page_->wait_marked(id);
    const std::string final_text = shown(marked);
    EXPECT_TRUE(final_text.starts_with("t0 t1 t2 ")) << final_text;
    EXPECT_EQ(final_text.find("t19"), std::string::npos) << final_text;
    // The stop's mark is the server's own text, after the model's span is closed.
    EXPECT_TRUE(marked.ends_with(std::string(tovak::protocol::kOutsideClose) + "\n\n⏹ 已停止"))
        << marked;
    // Cancelling twice and cancelling an unknown reply get the same answer, so the page can send a
    // cancel without knowing whether the reply has just ended.
    EXPECT_EQ(page_->cl(id).body, "回复已经结束");
    EXPECT_EQ(page_->cl(mid("never-started")).body, "回复已经结束");
}

// The expected sizes follow from one system message, two messages for each earlier exchange and
// the new question: hc 1 gives 1 + 2 + 1 = 4, and hc 2 gives 1 + 4 + 1 = 6. When the kind has
// fewer exchanges than hc asks for, those that exist are sent.
TEST_F(ServerTest, HistoryCarriesTheLastHcExchangesOfTheKind) {
    use_model("plain");
    turn("h1", "问题一");
    turn("h2", "问题二", "0", 1);
    auto messages = provider_.last_request()["messages"];
    ASSERT_EQ(messages.size(), 4u) << messages.dump();
    EXPECT_EQ(messages[0]["role"], "system");
    EXPECT_EQ(messages[1]["content"], "问题一");
    EXPECT_EQ(messages[2]["role"], "assistant");
    EXPECT_EQ(messages[2]["content"], "你好，世界");
    EXPECT_EQ(messages[3]["content"], "问题二");

    // Two exchanges go oldest first, so the questions sit at indexes 1 and 3 with their answers at
    // 2 and 4.
    turn("h3", "问题三", "0", 2);
    messages = provider_.last_request()["messages"];
    ASSERT_EQ(messages.size(), 6u);
    EXPECT_EQ(messages[1]["content"], "问题一");
    EXPECT_EQ(messages[3]["content"], "问题二");

    // Three exchanges of kind 0 exist by now. Asking for 5 under kind 4 must find none of them,
    // leaving the system message and the question.
    turn("h4", "别的对话", "4", 5);
    EXPECT_EQ(provider_.last_request()["messages"].size(), 2u) << "kind 4 has no history yet";
    turn("h5", "不要历史", "0", 0);
    EXPECT_EQ(provider_.last_request()["messages"].size(), 2u);
}

// Two scripts that deliver thinking must give the same layout: a titled fold, a blank line, then
// the answer. The title changes once the answer starts, so a reply is not purely appended to; its
// beginning is rewritten too.
TEST_F(ServerTest, ReasoningIsFoldedAndRetitledWhenTheAnswerStarts) {
    use_model("reason");
    EXPECT_EQ(turn("r1", "q"), "[fold:✅ 思考完成]\n先想一想\n[/fold]\n\n答案是 42");
    use_model("think-tags");
    EXPECT_EQ(turn("r2", "q"), "[fold:✅ 思考完成]\n想一想\n[/fold]\n\n结论");

    use_model("reason-slow");
    const std::string id = mid("r3");
    ASSERT_EQ(page_->chatmsg(id, "q").body, "ok");
    // Catches the reply while it is still thinking, when the fold carries its first title. The
    // slow script leaves time for that before the answer arrives.
    const std::string during = page_->wait_contains(id, "思路1");
    EXPECT_TRUE(during.starts_with("[fold:🤔 思考中]\n思路0")) << during;
    const std::string final_text = page_->wait_final(id);
    EXPECT_TRUE(final_text.starts_with("[fold:✅ 思考完成]\n思路0")) << final_text;
    EXPECT_TRUE(final_text.ends_with("[/fold]\n\n结果")) << final_text;

    // History sent to the model leaves the thinking out.
    use_model("plain");
    turn("r4", "q", "0", 1);
    // With hc 1 the messages are system, the earlier question, the earlier answer and the new
    // question, so index 2 is the answer of r3 without its fold.
    EXPECT_EQ(provider_.last_request()["messages"][2]["content"], "结果");
}

TEST_F(ServerTest, ProviderFailuresAreExplainedAndTheReplyEnds) {
    // A free port is looked up but nothing listens on it, so connecting fails. Saving the address
    // still succeeds, and the failure shows up in the reply itself.
    const std::string closed = "http://127.0.0.1:" + std::to_string(free_loopback_port()) + "/v1";
    use_model("plain", closed);
    const std::string down = turn("down", "你好");
    EXPECT_NE(down.find(closed), std::string::npos) << down;
    EXPECT_NE(down.find("设置 → 模型服务商"), std::string::npos) << down;

    // Leaving out the address here switches back to the scripted provider after the unreachable
    // one.
    use_model("fail401");
    const std::string refused = turn("401", "你好");
    EXPECT_NE(refused.find("401"), std::string::npos) << refused;
    EXPECT_NE(refused.find(provider_.base_url()), std::string::npos) << refused;

    use_model("stream-error");
    const std::string broken = turn("stream-error", "你好");
    // Text that arrived before the error stays at the front, and the provider's own error word
    // follows it.
    EXPECT_TRUE(broken.starts_with("部分")) << broken;
    EXPECT_NE(broken.find("overloaded"), std::string::npos) << broken;

    // Failed exchanges are not sent back as history.
    use_model("plain");
    turn("after", "再来", "0", 10);
    // Ten exchanges are asked for and three exist, but all three failed, so just the system
    // message and the new question are sent.
    EXPECT_EQ(provider_.last_request()["messages"].size(), 2u);
}

// Walks one set of provider settings through its life: the defaults, a new provider, a saved key,
// the masked key sent back, a borrowed model and a refused address. The steps build on each other,
// so their order matters.
TEST_F(ServerTest, ApisListsProvidersSwitchesAndMasksKeys) {
    auto apis = nlohmann::json::parse(page_->get_apis().body);
    EXPECT_EQ(apis["apis"], nlohmann::json::array({"本地大模型"}));
    EXPECT_EQ(apis["modelinfo"]["baseurl"], "http://127.0.0.1:11434/v1");
    for (const char* field : {"baseurl", "apikey", "textmodel", "imginfomodel", "textthink",
                              "imginfothink", "voicemodel", "imagemodel", "totaltoken"}) {
        EXPECT_TRUE(apis["modelinfo"][field].is_string()) << field;
    }
    EXPECT_FALSE(apis["voicetypes"].empty());

    // Posting an unknown name adds a provider and makes it current. The current one is listed
    // first and starts with an empty address.
    apis = nlohmann::json::parse(page_->post_apis({{"name", "deepseek"}}).body);
    EXPECT_EQ(apis["apis"], nlohmann::json::array({"deepseek", "本地大模型"}));
    EXPECT_EQ(apis["modelinfo"]["baseurl"], "");

    // The digits in the middle are easy to search for: a mask may keep some of the key, but not
    // this part.
    const std::string key = "sk-test-0123456789abcdefXYZW";
    auto form = nlohmann::json{{"baseurl", provider_.base_url()},
                               {"apikey", key},
                               {"textmodel", "plain"},
                               {"voicetype", "Ethan"},
                               {"textthink", "0"}};
    apis = nlohmann::json::parse(page_->post_apis(form).body);
    const std::string mask = apis["modelinfo"]["apikey"];
    EXPECT_NE(mask, key);
    EXPECT_EQ(mask.find("0123456789"), std::string::npos);
    EXPECT_EQ(apis["voicetypes"][0], "Ethan");
    EXPECT_EQ(apis["modelinfo"]["textthink"], "0");

    // The form comes back with the mask: the key stays what it was.
    form["apikey"] = mask;
    page_->post_apis(form);
    turn("keyed", "hi");
    // Checked at the provider's end, from the header recorded with the request. Had the mask been
    // saved as the key, it would show up here.
    EXPECT_EQ(provider_.last_request()["__authorization"], "Bearer " + key);

    // The local provider borrows deepseek's model.
    apis = nlohmann::json::parse(page_->post_apis({{"name", "本地大模型"}}).body);
    EXPECT_EQ(apis["apis"][0], "本地大模型");
    // Double braces around a provider's name stand for that provider's model. The count must rise
    // by exactly one, so the borrowed turn costs a single request, and that request names
    // deepseek's model "plain".
    page_->post_apis({{"textmodel", "{{deepseek}}"}});
    const auto before = provider_.requests().size();
    EXPECT_EQ(turn("borrowed", "hi"), "你好，世界");
    EXPECT_EQ(provider_.requests().size(), before + 1);
    EXPECT_EQ(provider_.last_request()["model"], "plain");

    // A refusal is told by an empty "apis" list together with a text in "err", unlike a saved
    // setting whose provider cannot be reached.
    const auto refused =
        nlohmann::json::parse(page_->post_apis({{"baseurl", "ftp://example.com"}}).body);
    EXPECT_TRUE(refused["apis"].empty());
    EXPECT_FALSE(refused["err"].get<std::string>().empty());

    // Covers both the reading and the saving route, with deepseek, the provider that owns the key,
    // current again in the second reply.
    for (const Reply& r : {page_->get_apis(), page_->post_apis({{"name", "deepseek"}})})
        EXPECT_EQ(r.body.find(key), std::string::npos);
    EXPECT_EQ(read_file(server_->log_file()).find(key), std::string::npos);
}

TEST_F(ServerTest, SavingAnAddressOrKeyTriesTheProvider) {
    // Adds a provider of its own and makes it current, so the saves below apply to it.
    page_->post_apis({{"name", "scripted"}});
    const auto save = [&](const std::string& baseurl, const std::string& key) {
        return nlohmann::json::parse(
            page_->post_apis({{"baseurl", baseurl}, {"apikey", key}, {"textmodel", "plain"}}).body);
    };
    const int closed_port = free_loopback_port();
    const std::string closed = "http://127.0.0.1:" + std::to_string(closed_port) + "/v1";
    struct Case {
        std::string baseurl;
        std::string key;
        std::string warn_start;  // "" = no warning
        nlohmann::json models;
    };
    // The failing cases come first. The last one leaves a working address, a valid key and the
    // list ["plain"] behind, which the check for an unchanged save further down starts from.
    const Case cases[] = {
        {closed, "", "无法连接 " + closed, nlohmann::json::array()},
        {provider_.base_url(), "bad-key", "API-Key 无效", nlohmann::json::array()},
        {provider_.base_url(), "good-key-0123456789", "", nlohmann::json::array({"plain"})},
    };
    for (const Case& c : cases) {
        const auto reply = save(c.baseurl, c.key);
        ASSERT_FALSE(reply["apis"].empty()) << reply.dump();  // saved even when the try fails
        if (c.warn_start.empty()) {
            // When the try succeeds the field is absent, not empty.
            EXPECT_FALSE(reply.contains("warn")) << reply.dump();
        } else {
            EXPECT_TRUE(reply.value("warn", "").starts_with(c.warn_start)) << reply.dump();
        }
        EXPECT_EQ(reply["models"], c.models) << c.baseurl;
    }

    // Saving the same address with the masked key changes nothing: no try, the list is kept.
    const int tries = provider_.model_list_requests();
    const auto again = nlohmann::json::parse(page_->get_apis().body);
    const auto unchanged = save(provider_.base_url(), again["modelinfo"]["apikey"]);
    EXPECT_EQ(provider_.model_list_requests(), tries);
    EXPECT_FALSE(unchanged.contains("warn"));
    EXPECT_EQ(unchanged["models"], nlohmann::json::array({"plain"}));
    EXPECT_EQ(nlohmann::json::parse(page_->get_apis().body)["models"],
              nlohmann::json::array({"plain"}));
}

TEST_F(ServerTest, RefusesForeignPagesBadHostsAndWrongKeys) {
    const std::string apis =
        "/v0/chat/apis?id=" + tovak::protocol::fixed_request_id() + "&mk=" + page_->mk();
    const std::string host = "127.0.0.1:" + std::to_string(port_);

    // The Host page's origin is accepted and echoed in the header that lets a browser hand the
    // answer to the page.
    Reply r = page_->raw("GET", apis, {{"Origin", "tovak://app"}});
    EXPECT_EQ(r.headers["Access-Control-Allow-Origin"], "tovak://app");
    EXPECT_TRUE(nlohmann::json::parse(r.body)["apis"].is_array());

    // The key in this request is right, so the origin alone causes the refusal. The missing header
    // matters as well as the 403.
    r = page_->raw("GET", apis, {{"Origin", "http://evil.example"}});
    EXPECT_EQ(r.headers.count("Access-Control-Allow-Origin"), 0u);
    EXPECT_EQ(r.status, 403);

    // One has the right port but a foreign name, one the right address but port 1, and one merely
    // begins with the loopback address. Comparing prefixes would let the last one through.
    const std::vector<std::string> bad_hosts = {"evil.example:" + std::to_string(port_),
                                                "127.0.0.1:1", "127.0.0.1.evil.example"};
    for (const std::string& bad_host : bad_hosts) {
        r = page_->raw("GET", apis, {{"Host", bad_host}});
        EXPECT_EQ(r.status, 403) << bad_host;
        EXPECT_EQ(r.body.find("apis"), std::string::npos) << bad_host;
    }
    r = page_->raw("GET", apis, {{"Host", "localhost:" + std::to_string(port_)}});
    EXPECT_EQ(r.status, 200);

    struct Case {
        std::string name, method, target;
    };
    const std::string id = tovak::protocol::fixed_request_id();
    const std::string chat = "/v0/chat/chatmsg?id=0&dt=0&hc=0&x=false&st=4&mid=" + mid("sec");
    // The chatmsg rows differ only in their key. Apart from "off with wrong mk", the rest carry
    // the right key and a missing or wrong id, so each check is exercised on its own.
    const std::vector<Case> cases = {
        {"chatmsg without mk", "POST", chat},
        {"chatmsg with empty mk", "POST", chat + "&mk="},
        {"chatmsg with wrong mk", "POST", chat + "&mk=" + std::string(64, 'a')},
        {"off with wrong mk", "POST", "/v0/chat/off?id=" + id + "&mk=" + std::string(64, 'b')},
        {"off without id", "POST", "/v0/chat/off?mk=" + page_->mk()},
        {"off with wrong id", "POST", "/v0/chat/off?id=0&mk=" + page_->mk()},
        {"apis with wrong id", "GET", "/v0/chat/apis?id=0&mk=" + page_->mk()},
        {"apis post without id", "POST", "/v0/chat/apis?mk=" + page_->mk()},
    };
    for (const Case& c : cases) {
        // Origin and body are well formed, so the refusal can come only from the key or the id.
        r = page_->raw(c.method, c.target, {{"Origin", "tovak://app"}},
                       tovak::protocol::encode_body("秘密消息内容"));
        EXPECT_NE(r.body, "ok") << c.name;
        EXPECT_EQ(r.status, 403) << c.name;
    }
    // Three of the refused requests were "off"; none of them may have stopped the process.
    EXPECT_TRUE(server_->running());

    use_model("plain");
    turn("secret-text", "秘密消息内容");
    const std::string log = read_file(server_->log_file());
    // An empty log would pass the searches below without proving anything. The accepted turn just
    // above also gives the server a real question and answer that it might have logged.
    EXPECT_FALSE(log.empty());
    EXPECT_EQ(log.find(page_->mk()), std::string::npos);
    EXPECT_EQ(log.find("秘密消息内容"), std::string::npos);
    EXPECT_EQ(log.find("你好，世界"), std::string::npos);
}

TEST_F(ServerTest, DataFilesArePrivate) {
    // The database holds the conversations and provider keys, and the mk file the request key. The
    // mask 0777 drops the file type bits, leaving 0600: read and write for the owner, nothing for
    // others.
    for (const auto& file :
         {server_->database_file(), server_->log_file(), dir_.path() / TOVAK_APP_ID / "mk"}) {
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
    }
    EXPECT_EQ(server_->request_key().size(), 64u);
}

TEST_F(ServerTest, OffAnswersOkAndStops) {
    EXPECT_EQ(page_->off().body, "ok");
    EXPECT_EQ(server_->wait_exit(5000), 0);
}

TEST_F(ServerTest, SecondInstanceExitsQuietly) {
    // The second process uses the folder and port of the running one. It must end with status 0,
    // and the turn afterwards shows that the first was not disturbed.
    EXPECT_EQ(server_->run_second_instance(), 0);
    use_model("plain");
    EXPECT_EQ(turn("still-serving", "hi"), "你好，世界");
}

// The body is the bare marker, so a page asking for a reply the server does not know stops polling
// instead of waiting for text. Both forms of poll must behave this way.
TEST_F(ServerTest, UnknownReplyEndsAtOnce) {
    EXPECT_EQ(page_->chatmsg2(mid("unknown"), 0).body, kEndMarker);
    EXPECT_EQ(page_->chatmsg2(mid("unknown"), std::nullopt).body, kEndMarker);
}

TEST_F(ServerTest, RepliesSurviveAHardKill) {
    use_model("plain");
    EXPECT_EQ(turn("done-before", "hi"), "你好，世界");

    use_model("slow");
    const std::string id = mid("cut-off");
    ASSERT_EQ(page_->chatmsg(id, "x").body, "ok");
    ASSERT_FALSE(page_->wait_contains(id, "t3 ").empty());
    // Killed right after the poll: what a poll showed is saved before it is answered.
    restart();

    // The first poll after the restart already carries the marker: the new server does not
    // continue the reply but closes it with a note behind the saved text.
    const std::string resumed = shown(page_->chatmsg2(id, 0).body);
    ASSERT_TRUE(resumed.ends_with(kEndMarker)) << resumed;
    EXPECT_TRUE(resumed.starts_with("t0 t1 t2 t3 ")) << resumed;
    EXPECT_NE(resumed.find("⚠️ 回复没有完成"), std::string::npos) << resumed;
    EXPECT_EQ(resumed.find("t19"), std::string::npos);

    // A reply that finished before the crash is answered whole.
    EXPECT_EQ(page_->wait_final(mid("done-before")), "你好，世界");
}

// Killed while the fold is still open. After the restart the title must say that the thinking was
// stopped, and the fold must be closed, or the note after it would count as thinking.
TEST_F(ServerTest, CutOffThinkingIsClosedAsStopped) {
    use_model("reason-slow");
    const std::string id = mid("cut-thinking");
    ASSERT_EQ(page_->chatmsg(id, "x").body, "ok");
    ASSERT_FALSE(page_->wait_contains(id, "思路1").empty());
    restart();
    const std::string resumed = page_->wait_final(id);
    EXPECT_TRUE(resumed.starts_with("[fold:⚠️ 思考终止]\n思路0")) << resumed;
    EXPECT_NE(resumed.find("[/fold]"), std::string::npos);
}

const std::map<std::string, std::string> kPageTestSwitches = {
    {"TOVAK_ACCEPT_EMPTY_MK", "1"},
    {"TOVAK_ALLOWED_ORIGINS", "http://127.0.0.1:3000, http://localhost:3000"}};

// Another program that sets the browser tests' variables for the real server gets nothing:
// neither an empty key nor its own origin.
TEST_F(ServerTest, TheShippedServerHasNoTestSwitches) {
    // SetUp has already started a server without the switches. It has to be gone before the same
    // port is used again with them.
    server_->kill_hard();
    start_server(kPageTestSwitches);
    use_model("plain");
    // An empty key, from the Host's page origin or from the test origin.
    for (const char* origin : {"tovak://app", "http://localhost:3000"}) {
        // An empty string in place of the key, with everything else as a normal page sends it.
        PageClient keyless(port_, "", origin);
        const Reply sent = keyless.chatmsg(mid(std::string("keyless ") + origin), "hi");
        EXPECT_EQ(sent.status, 403) << origin << ": " << sent.body;
        EXPECT_NE(sent.body, "ok") << origin;
        EXPECT_EQ(keyless.get_apis().status, 403) << origin;
    }
    // The test origin with the right key: still not the Host's page.
    PageClient foreign(port_, server_->request_key(), "http://localhost:3000");
    const Reply apis = foreign.get_apis();
    EXPECT_EQ(apis.status, 403) << apis.body;
    EXPECT_EQ(apis.headers.count("Access-Control-Allow-Origin"), 0u);
    // The Host's page is served as ever.
    EXPECT_EQ(turn("keyed", "hi"), "你好，世界");
}

// Replaces the base SetUp instead of extending it, so a single server is started, from the test
// binary and with both switches set. page_ still holds the real key and stands for the ordinary
// page.
class BrowserTestSettings : public ServerTest {
  protected:
    void SetUp() override { start_server(kPageTestSwitches, TOVAK_PAGE_TEST_SERVER_BINARY); }
};

TEST_F(BrowserTestSettings, AcceptEmptyKeyAndListedOrigins) {
    PageClient outside(port_, "", "http://localhost:3000");
    use_model("plain");
    EXPECT_EQ(outside.chatmsg(mid("outside"), "hi").body, "ok");
    // The page without a key must also be able to poll, not just to send.
    EXPECT_EQ(outside.wait_final(mid("outside")), "你好，世界");
    Reply r = outside.get_apis();
    EXPECT_EQ(r.headers["Access-Control-Allow-Origin"], "http://localhost:3000");
    // A wrong key is still refused.
    PageClient wrong(port_, std::string(64, 'c'));
    EXPECT_NE(wrong.chatmsg(mid("wrong"), "hi").body, "ok");
}

}  // namespace
