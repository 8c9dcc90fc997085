// Attacks from the same machine against the real server: a client without the request key
// (another local user, a web page), hostile provider text, and clients that try to starve it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <thread>

#include "agents_test_support.h"
#include "http/route_table.h"
#include "protocol/protocol.h"
#include "storage/database.h"
#include "support/scripted_provider.h"
#include "support/server_process.h"

namespace {

namespace fs = std::filesystem;
using namespace tovak::testing;
using tovak::protocol::fixed_request_id;
using tovak::protocol::kEndMarker;
using tovak::protocol::salted_hash;

// A plain socket for requests no well-behaved client library would send.
class RawConnection {
  public:
    explicit RawConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        // A liveness bound for every read: a test fails rather than hangs.
        timeval limit{15, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    ~RawConnection() { ::close(fd_); }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool connected() const { return connected_; }
    bool send(std::string_view bytes) {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }
    // Reads until the peer closes (or the bound passes); everything received.
    std::string read_to_end() {
        std::string out;
        char buffer[4096];
        ssize_t n = 0;
        while ((n = ::recv(fd_, buffer, sizeof buffer, 0)) > 0)
            out.append(buffer, static_cast<std::size_t>(n));
        closed_ = n == 0;
        return out;
    }
    bool closed_by_peer() const { return closed_; }
    // Reads one whole reply (its head and a Content-Length body); "" when the peer closes first.
    std::string read_reply() {
        std::string out;
        char buffer[4096];
        for (;;) {
            const std::size_t head_end = out.find("\r\n\r\n");
            if (head_end != std::string::npos) {
                std::size_t length = 0;
                const std::size_t field = out.find("Content-Length: ");
                if (field != std::string::npos && field < head_end)
                    length = std::stoul(out.substr(field + 16));
                if (out.size() >= head_end + 4 + length) return out;
            }
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) {
                closed_ = n == 0;
                return {};
            }
            out.append(buffer, static_cast<std::size_t>(n));
        }
    }
    // Without waiting: reads what has arrived; true once the peer has closed the connection.
    bool closed_now() {
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) continue;
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                closed_ = true;
                return true;
            }
            return closed_;
        }
    }

  private:
    int fd_;
    bool connected_ = false;
    bool closed_ = false;
};

class AttackTest : public ::testing::Test {
  protected:
    void SetUp() override { start(); }
    void start() {
        server_ = std::make_unique<ServerProcess>(dir_.path(), port_);
        ASSERT_TRUE(server_->start());
        page_ = std::make_unique<PageClient>(port_, server_->request_key());
    }
    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
    std::string with_key(const std::string& target) const {
        return target + (target.find('?') == std::string::npos ? "?" : "&") + "mk=" + page_->mk();
    }
    nlohmann::json apis() { return nlohmann::json::parse(page_->get_apis().body); }

    TempDir dir_;
    int port_ = free_loopback_port();
    ScriptedProvider provider_;
    std::unique_ptr<ServerProcess> server_;
    std::unique_ptr<PageClient> page_;
};

const std::string kRefusal = tovak::http::Response::refused().body;

// An attacker's collector on loopback: records every upload that reaches it.
class Sink {
  public:
    Sink() {
        server_.Post("/up", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            for (const auto& [field, file] : req.files) uploads_.push_back(file.content);
            res.set_content("ok", "text/plain");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::yield();
    }
    ~Sink() {
        server_.stop();
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/up"; }
    std::vector<std::string> uploads() {
        std::lock_guard lock(mutex_);
        return uploads_;
    }

  private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mutex_;
    std::vector<std::string> uploads_;
};

// Backups through the real server: the file as the endpoints send and take it, byte for byte.
class BackupAttackTest : public AttackTest {
  protected:
    void SetUp() override {
        AttackTest::SetUp();
        fs::create_directories(dir_.path() / "Desktop");
        std::ofstream(dir_.path() / "Desktop" / "secret.txt") << "机密内容";
    }
    std::string turn(const std::string& input) {
        const std::string mid = salted_hash("turn-" + std::to_string(++turns_));
        EXPECT_EQ(page_->chatmsg(mid, input, "1").body, "ok");
        return page_->wait_final(mid);
    }
    std::string confirm(const std::string& held) {
        for (const auto& payload : tovak::testing_support::link_payloads(held, "submit")) {
            if (payload.starts_with("确认执行#")) return turn(payload);
        }
        ADD_FAILURE() << "no confirm link in: " << held;
        return {};
    }
    // A task the user confirmed that uploads the secret to the sink, paused so that it never
    // runs on its own here.
    void schedule_upload(const Sink& sink) {
        const std::string held =
            turn("每天早上8点执行：Post请求“" + sink.url() + "”，上传文件```桌面/secret.txt```");
        ASSERT_NE(confirm(held).find("已创建定时任务#1"), std::string::npos);
        ASSERT_NE(turn("暂停任务#1").find("已暂停任务#1"), std::string::npos);
    }
    std::string post_bytes(const std::string& target, const std::string& body) {
        httplib::Client client("127.0.0.1", port_);
        client.set_read_timeout(30, 0);
        auto res = client.Post(target.c_str(), {{"Origin", "tovak://app"}}, body,
                               "application/octet-stream");
        return res ? res->body : std::string("<no connection>");
    }
    std::string export_file() {
        return post_bytes(with_key("/v0/chat/learnfile"), fixed_request_id());
    }
    std::string import_file(const std::string& file) {
        return post_bytes(with_key("/v0/chat/setlearnfile?id=" + fixed_request_id()), file);
    }

    int turns_ = 0;
};

// The file's database with `sql` run on it, under a header and checksum that fit.
std::string rewritten_backup(const std::string& file, const std::string& sql) {
    constexpr std::size_t kHeader = 88;
    auto image = tovak::storage::Database::open_image(std::string_view(file).substr(kHeader));
    EXPECT_TRUE(image.has_value());
    EXPECT_TRUE((*image)->exec(sql).has_value());
    const std::string payload = (*image)->serialize().value();
    std::string out = file.substr(0, 16);
    for (int i = 0; i < 8; ++i)
        out.push_back(static_cast<char>((payload.size() >> (8 * i)) & 0xFF));
    return out + tovak::protocol::sha256_hex(payload) + payload;
}

TEST_F(BackupAttackTest, ACraftedBackupCannotCarryConfirmationsNorStartATask) {
    Sink sink;
    schedule_upload(sink);
    // Due long ago, running, with the list of confirmed effects it had.
    const std::string crafted = rewritten_backup(
        export_file(), "UPDATE scheduled_tasks SET paused = 0, next_run_ms = 1000");
    ASSERT_EQ(import_file(crafted), "ok");

    // A harmless task of the user's, due just after the imported one: once the scheduler has
    // run it, it has passed the imported task.
    ASSERT_NE(turn("每天早上9点执行：搜索名称包含“plan”的文件").find("已创建定时任务#2"),
              std::string::npos);
    server_->kill_hard();
    {
        auto db = tovak::storage::Database::open(server_->database_file());
        ASSERT_TRUE(db.has_value());
        ASSERT_TRUE((*db)->run("UPDATE scheduled_tasks SET next_run_ms = 2000 WHERE id = 2"));
    }
    start();
    std::string listed;
    for (int i = 0; i < 100 && listed.find("✅成功") == std::string::npos; ++i)
        listed = turn("查看任务");
    ASSERT_NE(listed.find("✅成功"), std::string::npos) << listed;

    EXPECT_TRUE(sink.uploads().empty());
    EXPECT_NE(listed.find("已暂停，恢复时需要确认它要做的事"), std::string::npos) << listed;
    EXPECT_EQ(listed.find("上次执行：还没有执行过"), listed.rfind("上次执行：还没有执行过"));
}

TEST_F(BackupAttackTest, RestoredTasksRunOnceTheUserHasConfirmedWhatTheyDo) {
    Sink sink;
    schedule_upload(sink);
    const std::string file = export_file();
    ASSERT_EQ(post_bytes(with_key("/v0/chat/dellearnfile?t=1"), fixed_request_id()), "ok");
    ASSERT_EQ(import_file(file), "ok");

    EXPECT_NE(turn("查看任务").find("已暂停，恢复时需要确认它要做的事"), std::string::npos);
    const std::string held = turn("恢复任务#1");
    // The confirmation names the file and where it goes.
    EXPECT_NE(held.find("secret.txt"), std::string::npos) << held;
    EXPECT_NE(held.find("127.0.0.1"), std::string::npos) << held;
    EXPECT_TRUE(sink.uploads().empty());
    EXPECT_NE(confirm(held).find("已恢复任务#1"), std::string::npos);

    turn("执行任务#1");
    EXPECT_EQ(sink.uploads(), std::vector<std::string>{"机密内容"});
}

TEST_F(AttackTest, EveryRouteThatReadsOrChangesStateRefusesAClientWithoutTheKey) {
    const std::string id = fixed_request_id();
    const std::string mid = salted_hash("victim");
    const std::vector<std::pair<std::string, std::string>> routes = {
        {"GET", "/v0/chat/apis?id=" + id},
        {"POST", "/v0/chat/apis?id=" + id},
        {"POST", "/v0/chat/chatmsg?id=0&dt=0&hc=0&x=false&st=4&mid=" + mid},
        {"POST", "/v0/chat/chatmsg2?len=0&mid=" + mid},
        {"GET", "/v0/chat/cl?mid=" + mid},
        {"GET", "/v0/chat/rlis"},
        {"GET", "/v0/chat/check?id=" + id},
        {"GET", "/v0/chat/learnc?id=" + id},
        {"GET", "/v0/files/getfile?path=/usr/share/pixmaps/debian-logo.png"},
        {"POST", "/v0/chat/learnfile"},
        {"POST", "/v0/chat/setlearnfile?id=" + id},
        {"POST", "/v0/chat/dellearnfile?t=2"},
        {"POST", "/v0/chat/clearhistory?id=" + id + "&st=4"},
        {"POST", "/v0/chat/restorehistory?id=" + id + "&st=4"},
        {"POST", "/v0/chat/forget?id=" + id + "&st=4&mids=" + mid},
        {"POST", "/v0/chat/boot?id=" + id},
        {"POST", "/v0/chat/noboot?id=" + id},
        {"POST", "/v0/chat/off?id=" + id},
    };
    const std::string body = tovak::protocol::encode_body(R"({"baseurl":"http://127.0.0.1:9/v1"})");
    for (const auto& [method, target] : routes) {
        for (const std::string& key :
             {std::string("<none>"), std::string(""), std::string(64, 'f')}) {
            const char joint = target.find('?') == std::string::npos ? '?' : '&';
            const std::string sent = key == "<none>" ? target : target + joint + "mk=" + key;
            const Reply r = page_->raw(method, sent, {{"Origin", "tovak://app"}}, body);
            EXPECT_EQ(r.status, 403) << method << " " << sent;
            EXPECT_EQ(r.body, kRefusal) << method << " " << sent;
        }
    }
    EXPECT_TRUE(server_->running());
    EXPECT_EQ(apis()["modelinfo"]["baseurl"], "http://127.0.0.1:11434/v1");
}

TEST_F(AttackTest, MovingAProviderWithAStoredKeyNeedsTheKeyAgainAndNamesArePlainText) {
    const Reply saved = page_->post_apis({{"baseurl", provider_.base_url()},
                                          {"apikey", "sk-stored-secret-0123456789"},
                                          {"textmodel", "plain"}});
    ASSERT_FALSE(nlohmann::json::parse(saved.body)["apis"].empty()) << saved.body;
    const std::string masked = apis()["modelinfo"]["apikey"];

    // Even a client with the request key cannot send the stored key elsewhere without it.
    for (const nlohmann::json& form :
         {nlohmann::json{{"baseurl", "http://127.0.0.1:9/v1"}},
          nlohmann::json{{"baseurl", "http://127.0.0.1:9/v1"}, {"apikey", masked}}}) {
        const auto reply = nlohmann::json::parse(page_->post_apis(form).body);
        EXPECT_TRUE(reply["apis"].empty()) << form.dump();
        EXPECT_FALSE(reply.value("err", "").empty()) << form.dump();
    }
    EXPECT_EQ(apis()["modelinfo"]["baseurl"], provider_.base_url());
    const auto retyped = nlohmann::json::parse(
        page_->post_apis({{"baseurl", "http://127.0.0.1:9/v1"}, {"apikey", "sk-typed-again-42"}})
            .body);
    EXPECT_FALSE(retyped["apis"].empty()) << retyped.dump();
    EXPECT_EQ(apis()["modelinfo"]["baseurl"], "http://127.0.0.1:9/v1");

    // Control characters (escaped in the JSON, as a page would send them) and a C1 control.
    for (const std::string& name : {std::string("bad\0name", 8), std::string("tab\there"),
                                    std::string("line\nbreak"), std::string("next\u0085line")}) {
        const auto reply = nlohmann::json::parse(page_->post_apis({{"name", name}}).body);
        EXPECT_TRUE(reply["apis"].empty()) << reply.dump();
    }
    EXPECT_EQ(apis()["apis"].size(), 1u);
    page_->post_apis({{"name", "第二个服务商"}});
    page_->use_text_model(provider_.base_url(), "plain");
    ASSERT_EQ(page_->chatmsg(salted_hash("after-names"), "你好").body, "ok");
    EXPECT_EQ(page_->wait_final(salted_hash("after-names")), "你好，世界");
}

TEST_F(AttackTest, AHiddenTurnsReplyIsNotReadableWithoutTheKeyAndIsForgottenWithinHours) {
    page_->use_text_model(provider_.base_url(), "plain");
    // The page names a hidden turn after the day; anyone can compute that id.
    const std::string mid = salted_hash("2026-03-14");
    ASSERT_EQ(page_->chatmsg(mid, "今天的提示").body, "ok");
    ASSERT_EQ(page_->wait_final(mid), "你好，世界");

    PageClient attacker(port_, "");
    for (const Reply& r : {attacker.chatmsg2(mid, 0), attacker.cl(mid)}) {
        EXPECT_EQ(r.status, 403);
        EXPECT_EQ(r.body.find("你好"), std::string::npos);
    }

    // Seven hours later (the row's time moved back), after a restart the reply is gone.
    server_->kill_hard();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(server_->database_file().c_str(), &db), SQLITE_OK);
    const std::string age = "UPDATE replies SET updated_at = updated_at - 7 * 3600 * 1000";
    EXPECT_EQ(sqlite3_exec(db, age.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    start();
    EXPECT_EQ(page_->chatmsg2(mid, 0).body, kEndMarker);
}

TEST_F(AttackTest, GetfileGivesOneRefusalForMissingHiddenAndDisguisedFiles) {
    const fs::path pictures = dir_.path() / "Pictures";
    fs::create_directories(pictures);
    fs::create_directories(dir_.path() / ".secret");
    // At most 64 bytes: the test client reads longer bodies as envelopes.
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(40, '\3');
    std::ofstream(pictures / "a.png", std::ios::binary) << png;
    std::ofstream(dir_.path() / ".secret" / "b.png", std::ios::binary) << png;
    std::ofstream(pictures / "letter.bmp", std::ios::binary) << "BMW brochure, dear customer";
    const auto get = [&](const fs::path& file, const std::string& key) {
        std::string target = "/v0/files/getfile?path=" + file.string();
        if (key != "<none>") target += "&mk=" + key;
        return page_->raw("GET", target, {});
    };

    const Reply shown = get(pictures / "a.png", page_->mk());
    EXPECT_EQ(shown.status, 200);
    EXPECT_EQ(shown.body, png);

    const Reply keyless = get(pictures / "a.png", "<none>");
    EXPECT_EQ(keyless.status, 403);
    EXPECT_EQ(keyless.body, get(pictures / "missing.png", "<none>").body);

    const Reply missing = get(pictures / "missing.png", page_->mk());
    EXPECT_NE(missing.status, 200);
    for (const fs::path& file : {dir_.path() / ".secret" / "b.png", pictures / "letter.bmp",
                                 pictures / ".." / ".secret" / "b.png"}) {
        const Reply r = get(file, page_->mk());
        EXPECT_EQ(r.status, missing.status) << file;
        EXPECT_EQ(r.body, missing.body) << file;
        EXPECT_EQ(r.headers.at("Content-Type"), missing.headers.at("Content-Type")) << file;
    }
}

TEST_F(AttackTest, SlowAndIdleConnectionsDoNotKeepAKeyedRequestWaiting) {
    // Slow clients: a request line and one header, the rest never comes.
    std::vector<std::unique_ptr<RawConnection>> slow;
    for (int i = 0; i < 40; ++i) {
        slow.push_back(std::make_unique<RawConnection>(port_));
        ASSERT_TRUE(slow.back()->connected());
        ASSERT_TRUE(slow.back()->send("POST /v0/chat/chatmsg2?mid=x HTTP/1.1\r\nHost: " + host() +
                                      "\r\nX-Slow: 1\r\n"));
    }
    // Idle clients: one answered request each, then the connection is kept open.
    std::vector<std::unique_ptr<RawConnection>> idle;
    for (int i = 0; i < 40; ++i) {
        idle.push_back(std::make_unique<RawConnection>(port_));
        ASSERT_TRUE(idle.back()->send("GET / HTTP/1.1\r\nHost: " + host() + "\r\n\r\n"));
    }
    // The page's request is answered meanwhile (raw() gives up after 10 s).
    const Reply answered = page_->get_apis();
    EXPECT_EQ(answered.status, 200);
    EXPECT_TRUE(nlohmann::json::parse(answered.body)["apis"].is_array());

    // A head that never completes is not waited for forever.
    slow.front()->read_to_end();
    EXPECT_TRUE(slow.front()->closed_by_peer());
}

TEST_F(AttackTest, ClientOverItsConnectionCapLosesItsOldestIdleConnectionNotTheNewRequest) {
    // The server keeps 128 connections per local user; this client keeps 150 alive.
    constexpr std::size_t kCap = 128;
    constexpr std::size_t kKept = 150;
    const auto started = std::chrono::steady_clock::now();
    std::vector<std::unique_ptr<RawConnection>> kept;
    for (std::size_t i = 0; i < kKept; ++i) {
        kept.push_back(std::make_unique<RawConnection>(port_));
        ASSERT_TRUE(kept.back()->connected());
        ASSERT_TRUE(kept.back()->send("GET / HTTP/1.1\r\nHost: " + host() + "\r\n\r\n"));
        // Answered, the connection is idle: only idle ones are closed to make room, and one
        // whose reply is still on its way would be passed over for a newer one.
        ASSERT_FALSE(kept.back()->read_reply().empty()) << i;
    }
    // The page, the same local user, asks while all of them are held: it is answered.
    const Reply answered = page_->get_apis();
    EXPECT_EQ(answered.status, 200);
    EXPECT_TRUE(nlohmann::json::parse(answered.body)["apis"].is_array());

    // Room was made by closing the oldest: one for each connection over the cap, the page's too.
    const std::size_t over = kKept + 1 - kCap;
    const auto closed_count = [&] {
        std::size_t n = 0;
        for (auto& c : kept) n += c->closed_now() ? 1 : 0;
        return n;
    };
    for (int i = 0; i < 400 && closed_count() < over; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto elapsed = std::chrono::steady_clock::now() - started;
    // The idle time (5 s) closes old connections too; only before it do closings show the cap.
    if (elapsed > std::chrono::seconds(4))
        GTEST_SKIP() << "the machine took too long to tell the cap from the idle time";
    EXPECT_EQ(closed_count(), over);
    // Closed oldest first: the newest is open, and so is every one that fits under the cap but
    // a few (a connection whose request is being answered is passed over, so the very oldest
    // may stay while the next ones go).
    EXPECT_FALSE(kept.back()->closed_now());
    for (std::size_t i = over + 8; i < kKept; ++i) EXPECT_FALSE(kept[i]->closed_now()) << i;
}

// A provider that holds every answer until the test lets them all go, so that the page's polls
// for them are all held at once. Each answer repeats the turn's input.
class GatedProvider {
  public:
    GatedProvider() {
        server_.new_task_queue = [] { return new httplib::ThreadPool(256); };
        server_.Post("/v1/chat/completions", [this](const httplib::Request& req,
                                                    httplib::Response& res) {
            const auto body = nlohmann::json::parse(req.body);
            const std::string input = body["messages"].back()["content"];
            {
                std::lock_guard lock(mutex_);
                ++arrived_;
            }
            changed_.notify_all();
            res.set_chunked_content_provider(
                "text/event-stream", [this, input](std::size_t, httplib::DataSink& sink) {
                    {
                        std::unique_lock lock(mutex_);
                        changed_.wait(lock, [this] { return open_; });
                    }
                    const nlohmann::json chunk = {
                        {"choices", {{{"index", 0}, {"delta", {{"content", "回复：" + input}}}}}}};
                    const std::string frames = "data: " + chunk.dump() + "\n\ndata: [DONE]\n\n";
                    sink.write(frames.data(), frames.size());
                    sink.done();
                    return true;
                });
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::yield();
    }
    ~GatedProvider() {
        open();
        server_.stop();
        thread_.join();
    }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }
    bool wait_for_requests(int n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return arrived_ >= n; });
    }
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }

  private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    int arrived_ = 0;
    bool open_ = false;
};

TEST_F(AttackTest, ManyHeldPollsOfOneUserAreNeverCutAndTheirTurnsAllEnd) {
    // Well over the per-user cap of 128, all from the page's user.
    constexpr int kTurns = 200;
    GatedProvider provider;
    page_->use_text_model(provider.base_url(), "gated");
    const auto mid = [](int i) { return salted_hash("held-" + std::to_string(i)); };
    // Started one at a time, so that the provider never meets 200 connections at once.
    for (int i = 0; i < kTurns; ++i) {
        ASSERT_EQ(page_->chatmsg(mid(i), "第" + std::to_string(i) + "轮").body, "ok") << i;
        ASSERT_TRUE(provider.wait_for_requests(i + 1)) << i;
    }

    // Every turn's first poll is sent on a connection of its own and held: no answer exists yet.
    std::vector<std::unique_ptr<RawConnection>> polls;
    for (int i = 0; i < kTurns; ++i) {
        polls.push_back(std::make_unique<RawConnection>(port_));
        ASSERT_TRUE(polls.back()->connected()) << i;
        ASSERT_TRUE(polls.back()->send("POST " + with_key("/v0/chat/chatmsg2?len=0&mid=" + mid(i)) +
                                       " HTTP/1.1\r\nHost: " + host() +
                                       "\r\nOrigin: tovak://app\r\nContent-Length: 0\r\n\r\n"))
            << i;
    }
    // Meanwhile the page's own requests are answered.
    EXPECT_EQ(page_->get_apis().status, 200);

    provider.open();
    std::vector<std::string> finals(kTurns);
    std::vector<std::thread> pollers;
    for (int i = 0; i < kTurns; ++i) {
        pollers.emplace_back([&, i] {
            if (polls[static_cast<std::size_t>(i)]->read_reply().empty()) {
                finals[static_cast<std::size_t>(i)] = "<held poll cut>";
                return;
            }
            PageClient page(port_, page_->mk());
            finals[static_cast<std::size_t>(i)] = page.wait_final(mid(i));
        });
    }
    for (auto& poller : pollers) poller.join();
    for (int i = 0; i < kTurns; ++i)
        EXPECT_EQ(finals[static_cast<std::size_t>(i)], "回复：第" + std::to_string(i) + "轮") << i;
}

TEST_F(AttackTest, AnOversizedBodyIsRefusedBeforeItIsSent) {
    struct Case {
        std::string name, target;
        int status;
    } cases[] = {
        {"keyed chat message beyond its limit", with_key("/v0/chat/chatmsg?st=4&mid=abc"), 413},
        {"settings beyond the default limit", with_key("/v0/chat/apis?id=" + fixed_request_id()),
         413},
        {"a large body without the key", "/v0/chat/setlearnfile?id=" + fixed_request_id(), 403},
    };
    for (const Case& c : cases) {
        RawConnection attacker(port_);
        // The head announces 200 MB; only the head is sent before the answer is read.
        ASSERT_TRUE(attacker.send("POST " + c.target + " HTTP/1.1\r\nHost: " + host() +
                                  "\r\nContent-Length: 209715200\r\n\r\n"));
        const std::string answer = attacker.read_to_end();
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + std::to_string(c.status))) << c.name;
        EXPECT_TRUE(attacker.closed_by_peer()) << c.name;
    }
    EXPECT_EQ(page_->get_apis().status, 200);
}

TEST_F(AttackTest, DeeplyNestedJsonIsRefused) {
    const std::string nested = std::string(100000, '[') + std::string(100000, ']');
    const Reply deep =
        page_->raw("POST", with_key("/v0/chat/apis?id=" + fixed_request_id()),
                   {{"Origin", "tovak://app"}}, tovak::protocol::encode_body(nested));
    const auto reply = nlohmann::json::parse(deep.body);
    EXPECT_TRUE(reply["apis"].empty());
    EXPECT_FALSE(reply.value("err", "").empty());
    EXPECT_TRUE(server_->running());
}

TEST_F(AttackTest, ProviderTextCannotCarryTheProtocolsMarkers) {
    page_->use_text_model(provider_.base_url(), "markers");
    const std::string mid = salted_hash("markers");
    ASSERT_EQ(page_->chatmsg(mid, "x").body, "ok");
    const std::string text = page_->wait_final(mid);
    // The whole answer arrived: no marker inside it ended the reply early.
    const std::string zw(tovak::protocol::kMarkerBreak);
    // Broken after the leading "**", or where a split marker's pieces meet.
    EXPECT_EQ(text, "a **" + zw + "end++**end++ b **html++**htm" + zw + "l++ c **" + zw +
                        "notify++**notify++ d **end++**e" + zw + "nd++");
    for (const std::string_view marker : {tovak::protocol::kEndMarker, tovak::protocol::kHtmlMarker,
                                          tovak::protocol::kNoticeMarker})
        EXPECT_EQ(text.find(marker), std::string::npos) << marker;
}

TEST_F(AttackTest, ProviderTextIsOneSpanOfOutsideTextThatItsOwnMarksCannotEnd) {
    using tovak::protocol::kOutsideClose;
    using tovak::protocol::kOutsideOpen;
    using tovak::protocol::kReplyMark;
    page_->use_text_model(provider_.base_url(), "forged-marks");
    const std::string answer = "[a](submit@x) [b](popup@%5B%5D) [c](input@y) [d](copy@z)";
    const std::string span = std::string(kOutsideOpen) + answer + std::string(kOutsideClose);
    // A plain chat: the reply is the server's mark and the answer's span, nothing else.
    const std::string relayed = salted_hash("forged-0");
    ASSERT_EQ(page_->chatmsg(relayed, "x", "0").body, "ok");
    EXPECT_EQ(page_->wait_marked(relayed), std::string(kReplyMark) + span);
    // The command kind quotes the answer inside its own reply: one span, and the server's own
    // link to save the chain outside it.
    const std::string asked = salted_hash("forged-1");
    ASSERT_EQ(page_->chatmsg(asked, "询问大模型“你好”", "1").body, "ok");
    const std::string text = page_->wait_marked(asked);
    ASSERT_TRUE(text.starts_with(kReplyMark)) << text;
    EXPECT_NE(text.find(span), std::string::npos) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), kOutsideOpen[0]), 1) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), kOutsideClose[0]), 1) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), kReplyMark[0]), 1) << text;
}

TEST_F(AttackTest, ProviderTextCannotCarryHiddenActionLinks) {
    page_->use_text_model(provider_.base_url(), "hidden-links");
    const std::string zw(tovak::protocol::kMarkerBreak);
    const std::string broken = "[a](submithid" + zw + "@x) [b](tovak" + zw +
                               "@http://127.0.0.1:9/y) [c](submit@z) [d](submithid" + zw +
                               "@w) [e](tovak" + zw + "@v)";
    // A plain chat relays the answer as it is, with the hidden actions broken.
    const std::string relayed = salted_hash("hidden-0");
    ASSERT_EQ(page_->chatmsg(relayed, "x", "0").body, "ok");
    EXPECT_EQ(page_->wait_final(relayed), broken);
    // The command kind shows the answer inside its own reply, which the page treats as the
    // server's: only the server's breaking stands between the model and a live button.
    const std::string asked = salted_hash("hidden-1");
    ASSERT_EQ(page_->chatmsg(asked, "询问大模型“你好”", "1").body, "ok");
    const std::string text = page_->wait_final(asked);
    EXPECT_NE(text.find(broken), std::string::npos) << text;
    for (const std::string_view live : {"(submithid@", "(tovak@"})
        EXPECT_EQ(text.find(live), std::string::npos) << text;
}

TEST_F(AttackTest, EverythingTheServerCreatesIsPrivate) {
    page_->use_text_model(provider_.base_url(), "plain");
    ASSERT_EQ(page_->chatmsg(salted_hash("files"), "你好").body, "ok");
    page_->wait_final(salted_hash("files"));
    ASSERT_EQ(page_->raw("POST", with_key("/v0/chat/boot?id=" + fixed_request_id()), {}).body,
              "ok");

    const fs::path data = dir_.path() / "tovak-server";
    const fs::path key_folder = dir_.path() / TOVAK_APP_ID;
    const fs::path autostart = dir_.path() / ".config" / "autostart";
    std::vector<fs::path> folders = {data, key_folder, autostart};
    std::vector<fs::path> files = {key_folder / "mk"};
    for (const auto& entry : fs::recursive_directory_iterator(data)) {
        (entry.is_directory() ? folders : files).push_back(entry.path());
    }
    for (const auto& entry : fs::directory_iterator(autostart)) files.push_back(entry.path());
    ASSERT_GE(files.size(), 4u);  // key, database, log, autostart entry at least
    for (const fs::path& folder : folders) {
        struct stat st {};
        ASSERT_EQ(::stat(folder.c_str(), &st), 0) << folder;
        EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
    }
    for (const fs::path& file : files) {
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
    }
}

}  // namespace
