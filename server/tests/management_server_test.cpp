// The management endpoints and the server-side chat kinds, through the real TovakServer.
#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>

#include "protocol/protocol.h"
#include "storage/database.h"
#include "support/server_process.h"

namespace {

namespace fs = std::filesystem;
using namespace tovak::testing;
using tovak::protocol::fixed_request_id;
using tovak::protocol::salted_hash;

// A status of 0 means no HTTP reply arrived at all, which no real response can produce.
struct RawReply {
    int status = 0;
    std::string body;  // exactly as sent, not decoded
    httplib::Headers headers;

    // Returning a visible placeholder lets a comparison with an absent header fail with a readable
    // message.
    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string("<missing>") : it->second;
    }
};

// Missing parent folders are created and an existing file is replaced. Binary mode and the
// explicit size keep zero bytes intact.
void put_file(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Each test runs a real server process on its own port with its own data folder. Tests talk to it
// through PageClient for chat turns and through bytes() where the exact reply matters. Members are
// destroyed in reverse order, so the client and the server go before the folder they use.
class ManagementServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The notice is in place before the server starts, and the notice tests below expect
        // exactly this title and body.
        put_file(dir_.path() / "tovak-server" / "notice.md", "# 今日提示\n记得**备份**数据。\n");
        start_server();
    }

    // Also used to restart within a test: the folder and port stay the same, so stored data
    // survives, while the client is rebuilt because it takes its request key from the new process.
    void start_server() {
        // Pointing XDG_CONFIG_HOME into the temporary folder keeps the autostart test away from
        // the real user's configuration.
        server_ = std::make_unique<ServerProcess>(
            dir_.path(), port_,
            std::map<std::string, std::string>{{"XDG_CONFIG_HOME", config_dir().string()}});
        // If this fails during SetUp, GoogleTest skips the test body, so no test runs with page_
        // unset.
        ASSERT_TRUE(server_->start()) << "server did not start";
        page_ = std::make_unique<PageClient>(port_, server_->request_key());
    }

    fs::path config_dir() const { return dir_.path() / "config"; }

    // Any method other than "GET" is sent as a POST, and the body is ignored for GET. A failed
    // connection or a timeout of ten seconds returns the default reply with status 0.
    RawReply bytes(const std::string& method, const std::string& target,
                   const std::string& body = {}, httplib::Headers headers = {}) {
        httplib::Client client("127.0.0.1", port_);
        client.set_read_timeout(10, 0);
        headers.emplace("Origin", "tovak://app");
        auto res = method == "GET"
                       ? client.Get(target.c_str(), headers)
                       : client.Post(target.c_str(), headers, body, "text/plain;charset=UTF-8");
        RawReply reply;
        if (!res) return reply;
        reply.status = res->status;
        reply.body = res->body;
        reply.headers = res->headers;
        return reply;
    }

    // Extra parameters go before the key: "t=2" gives "?t=2&mk=...", and an empty query gives
    // "?mk=..." without a stray ampersand.
    std::string with_key(const std::string& path, const std::string& query = {}) {
        return path + "?" + (query.empty() ? "" : query + "&") + "mk=" + page_->mk();
    }

    // Sends one chat message and waits for its finished reply. The server first acknowledges with
    // "ok"; the text is then fetched under the hashed id, so each turn within a test uses a new
    // message_id. In these tests st is "1" for commands, "2" for records and "3" for taught pairs.
    // EXPECT is used because ASSERT cannot be used in a function that returns a value.
    std::string turn(const std::string& message_id, const std::string& input, const std::string& st,
                     bool x = false) {
        const std::string mid = salted_hash(message_id);
        EXPECT_EQ(page_->chatmsg(mid, input, st, 0, x).body, "ok");
        return page_->wait_final(mid);
    }

    TempDir dir_;
    int port_ = free_loopback_port();
    std::unique_ptr<ServerProcess> server_;
    std::unique_ptr<PageClient> page_;
};

TEST_F(ManagementServerTest, BackupClearImportRestoresRecordsThroughTheEndpoints) {
    // Three turns store one record, one learned pair and one saved command, so the backup has
    // something of each to bring back.
    EXPECT_NE(turn("r1", "上个月12号我买了3个橙子，花费了9元钱。", "2").find("已记录 1 条"),
              std::string::npos);
    EXPECT_NE(turn("l1", "【打开邮箱】==【查看邮箱】", "3").find("已学习 1 条"), std::string::npos);
    EXPECT_NE(turn("s1", "保存指令“找计划”：搜索名称包含“plan”的文件", "1").find("已保存指令"),
              std::string::npos);

    auto learnc = nlohmann::json::parse(
        page_->raw("GET", with_key("/v0/chat/learnc", "id=" + fixed_request_id()), {}).body);
    EXPECT_EQ(learnc["info"], 1);
    EXPECT_GT(learnc["lc"].get<int>(), 0);

    // The first 8 bytes identify a backup. The test stops here if they are wrong, since the data
    // is about to be cleared and this reply is the sole copy.
    const RawReply backup = bytes("POST", with_key("/v0/chat/learnfile"), fixed_request_id());
    ASSERT_EQ(backup.body.substr(0, 8), "TOVAKBAK");

    // Both clears must run before the checks below; otherwise the later import could not be told
    // apart from data that was never removed.
    for (const char* t : {"1", "2"}) {
        EXPECT_EQ(bytes("POST", with_key("/v0/chat/dellearnfile", std::string("t=") + t),
                        fixed_request_id())
                      .body,
                  "ok");
    }
    learnc = nlohmann::json::parse(
        page_->raw("GET", with_key("/v0/chat/learnc", "id=" + fixed_request_id()), {}).body);
    EXPECT_EQ(learnc["lc"], 0);
    EXPECT_NE(turn("list1", "记录列表", "2").find("还没有任何记录"), std::string::npos);
    EXPECT_NE(turn("s2", "查看指令", "1").find("还没有保存的指令"), std::string::npos);

    const std::string import_target =
        "/v0/chat/setlearnfile?id=" + fixed_request_id() + "&mk=" + page_->mk();
    // Garbage must be turned down with some explanation, and it must not spoil the real import
    // that follows on the same target.
    const RawReply garbage = bytes("POST", import_target, std::string(3000, 'z'));
    EXPECT_NE(garbage.body, "ok");
    EXPECT_FALSE(garbage.body.empty());

    EXPECT_EQ(bytes("POST", import_target, backup.body).body, "ok");
    EXPECT_NE(turn("list2", "记录列表", "2").find("橙子"), std::string::npos);
    // Learned pairs and saved commands appear in the same list, so one turn proves that both came
    // back.
    const std::string commands = turn("c1", "查看指令", "1");
    EXPECT_NE(commands.find("打开邮箱"), std::string::npos);
    EXPECT_NE(commands.find("找计划"), std::string::npos);
}

// The server takes back whatever it exports, however large: a backup beyond what a request
// body may otherwise be goes to disk as it arrives. Checked with records written straight into
// the database, as years of use would leave them.
TEST_F(ManagementServerTest, ABackupLargerThanAnyOtherBodyImportsThroughTheEndpoints) {
    // The count also names the last record, which the test looks for after the import.
    constexpr int kRecords = 60000;  // about 1.2 KB each: over 70 MB of file
    {
        // The block closes this second database connection before the server is asked for its
        // export.
        auto db = tovak::storage::Database::open(server_->database_file());
        ASSERT_TRUE(db.has_value());
        // The recursive query counts i from 1 to 60000. Each row holds 600 random bytes written as
        // 1200 hex characters, so the hex alone is 60000 * 1200 = 72 million bytes, and the
        // surrounding text and other columns lift the file past the size checked below.
        ASSERT_TRUE(
            (*db)->exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                        "WHERE i < " +
                        std::to_string(kRecords) +
                        ") INSERT INTO user_records(created_ms, event_date, text) SELECT "
                        "i, '2026-01-01', '第' || i || '条记录 ' || hex(randomblob(600)) "
                        "FROM n"));
    }
    const RawReply backup = bytes("POST", with_key("/v0/chat/learnfile"), fixed_request_id());
    ASSERT_EQ(backup.body.substr(0, 8), "TOVAKBAK");
    // 70 * 1024 * 1024 is 73,400,320 bytes. A smaller file would make both the upload and the
    // memory check prove less than they claim.
    ASSERT_GT(backup.body.size(), 70u * 1024 * 1024);
    // The records are removed first, so finding number 60000 afterwards can come from nothing but
    // the import.
    ASSERT_EQ(bytes("POST", with_key("/v0/chat/dellearnfile", "t=2"), fixed_request_id()).body,
              "ok");

    const std::string import_target =
        "/v0/chat/setlearnfile?id=" + fixed_request_id() + "&mk=" + page_->mk();
    EXPECT_EQ(bytes("POST", import_target, backup.body).body, "ok");
    EXPECT_NE(turn("list", "记录列表", "2").find("第60000条记录"), std::string::npos);
    // Nothing of the upload or the export is left in the data folder.
    std::vector<std::string> left;
    // The notice and names starting with "server." are expected here; any other name counts as a
    // leftover.
    for (const auto& entry : fs::directory_iterator(dir_.path() / "tovak-server")) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("server.", 0) != 0 && name != "notice.md") left.push_back(name);
    }
    // The streamed message is evaluated on failure alone, so front() is not reached when the list
    // is empty.
    EXPECT_TRUE(left.empty()) << left.front();

    // The server never held the file: its peak since it started stays below the file's size.
    std::ifstream status("/proc/" + std::to_string(server_->pid()) + "/status");
    // Stays -1 if the status file cannot be read or lacks the line, which the assertion below
    // catches before the comparison could pass by accident.
    std::int64_t peak_kb = -1;
    for (std::string line; std::getline(status, line);) {
        // VmHWM is the process's peak resident memory in kB. substr(6) drops the label, and stoll
        // skips the blanks and stops at the unit.
        if (line.rfind("VmHWM:", 0) == 0) peak_kb = std::stoll(line.substr(6));
    }
    ASSERT_GT(peak_kb, 0);
    // Kilobytes are turned into bytes before comparing, and the size is cast so that both sides
    // are signed.
    EXPECT_LT(peak_kb * 1024, static_cast<std::int64_t>(backup.body.size()));
    std::cout << "server peak " << peak_kb / 1024 << " MB for a " << backup.body.size() / 1048576
              << " MB backup\n";
}

TEST_F(ManagementServerTest, ManagementRequestsNeedTheirKeyAndId) {
    const std::string id = fixed_request_id();
    // Each entry lacks or falsifies one thing, the key or the id, and keeps the rest as valid as
    // that endpoint needs, so a success would point to the one check that did not hold.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"/v0/chat/learnfile", id},  // no mk
        {"/v0/chat/learnfile?mk=wrong", id},
        {with_key("/v0/chat/learnfile"), "not the id"},
        {"/v0/chat/setlearnfile?id=" + id, "x"},  // no mk
        {with_key("/v0/chat/dellearnfile", "t=2"), "0"},
        {"/v0/chat/boot?id=" + id + "&mk=wrong", ""},
        {"/v0/chat/noboot?mk=" + page_->mk(), ""},  // no id
    };
    for (const auto& [target, body] : refused) {
        const RawReply r = bytes("POST", target, body);
        // Endpoints report success in different ways, some with "ok" and the export with a backup,
        // so both forms are ruled out for every target.
        EXPECT_NE(r.body, "ok") << target;
        EXPECT_NE(r.body.substr(0, 8), "TOVAKBAK") << target;
    }
    // Parsing without exceptions turns a refusal that is not JSON into a discarded value, for
    // which contains() is false. The check thus holds for a plain text refusal too.
    EXPECT_FALSE(
        nlohmann::json::parse(page_->raw("GET", with_key("/v0/chat/learnc", "id=wrong"), {}).body,
                              nullptr, false)
            .contains("lc"));
}

TEST_F(ManagementServerTest, BootWritesTheAutostartEntryAndNobootRemovesIt) {
    const std::string query = "id=" + fixed_request_id();
    EXPECT_EQ(bytes("POST", with_key("/v0/chat/boot", query)).body, "ok");
    std::vector<fs::path> entries;
    for (const auto& e : fs::directory_iterator(config_dir() / "autostart")) entries.push_back(e);
    // Exactly one entry is required, both to catch stray files and because the next lines index
    // it.
    ASSERT_EQ(entries.size(), 1u);
    const std::string text = read_file(entries[0]);
    // The folder of the server binary differs between machines, so just the end of the quoted Exec
    // line is checked.
    EXPECT_NE(text.find("TovakServer\"\n"), std::string::npos) << text;

    EXPECT_EQ(bytes("POST", with_key("/v0/chat/noboot", query)).body, "ok");
    EXPECT_FALSE(fs::exists(entries[0]));
}

TEST_F(ManagementServerTest, GetfileServesMediaOnlyWithRanges) {
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(100, '\2');
    std::string audio = "ID3\x04";
    // The repeating alphabet makes neighbouring bytes differ, so a range shifted by one would
    // show. With the 4 header bytes the file has 2004 bytes, the total in Content-Range below.
    for (int i = 0; i < 2000; ++i) audio.push_back(static_cast<char>('a' + i % 26));
    put_file(dir_.path() / "media" / "a.png", png);
    put_file(dir_.path() / "media" / "song.mp3", audio);
    put_file(dir_.path() / "media" / "secret.txt", "top secret");
    // The path parameter comes last, so a file name can simply be appended to the target.
    const std::string base =
        "/v0/files/getfile?mk=" + page_->mk() + "&path=" + (dir_.path() / "media").string();

    const RawReply text = bytes("GET", base + "/secret.txt");
    EXPECT_NE(text.status, 200);
    // The status alone would not show whether the file's content slipped into the error text.
    EXPECT_EQ(text.body.find("top secret"), std::string::npos);

    const RawReply image = bytes("GET", base + "/a.png");
    EXPECT_EQ(image.status, 200);
    EXPECT_EQ(image.body, png);
    EXPECT_EQ(image.header("Content-Type"), "image/png");

    const RawReply part = bytes("GET", base + "/song.mp3", {}, {{"Range", "bytes=100-199"}});
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.body, audio.substr(100, 100));
    EXPECT_EQ(part.header("Content-Range"), "bytes 100-199/2004");
    EXPECT_EQ(part.header("Content-Type"), "audio/mpeg");

    // An open range from 2000 runs to the last offset, 2003, and so returns four bytes.
    const RawReply tail = bytes("GET", base + "/song.mp3", {}, {{"Range", "bytes=2000-"}});
    EXPECT_EQ(tail.status, 206);
    EXPECT_EQ(tail.body, audio.substr(2000));
}

TEST_F(ManagementServerTest, NoticeComesOncePerDayAndCheckGivesTheVersion) {
    const std::string marker(tovak::protocol::kNoticeMarker);
    // The first request of the day delivers the notice and the second gets an empty body, so the
    // order of these two calls matters.
    EXPECT_EQ(page_->raw("GET", with_key("/v0/chat/rlis"), {}).body,
              marker + "今日提示" + marker + "记得**备份**数据。");
    EXPECT_EQ(page_->raw("GET", with_key("/v0/chat/rlis"), {}).body, "");

    const auto check = nlohmann::json::parse(
        page_->raw("GET", with_key("/v0/chat/check", "id=" + fixed_request_id()), {}).body);
    EXPECT_EQ(check["info"], 1);
    EXPECT_EQ(check["version"], TOVAK_SERVER_VERSION);

    // No manifest exists yet, so there is no address to offer and the version above is the
    // server's own.
    EXPECT_EQ(check["url"], "");

    // The manifest is written while the server runs, so the next check has to read it afresh.
    // 99.1.0 is high enough to beat the built-in version.
    put_file(dir_.path() / "tovak-server" / "update-manifest.json",
             R"({"version": "99.1.0", "url": "https://example.com/tovak"})");
    const auto newer = nlohmann::json::parse(
        page_->raw("GET", with_key("/v0/chat/check", "id=" + fixed_request_id()), {}).body);
    EXPECT_EQ(newer["version"], "99.1.0");
    EXPECT_EQ(newer["url"], "https://example.com/tovak");
}

// The test folder acts as the user's home: a file below it is found and offered with a copy link,
// while a search in /etc is turned down with a message.
TEST_F(ManagementServerTest, CommandKindSearchesFilesUnderHome) {
    put_file(dir_.path() / "Documents" / "plan-2026.txt", "年度计划");
    const std::string reply = turn("f1", "搜索名称包含“plan-2026”的文件", "1");
    EXPECT_NE(reply.find("plan-2026.txt"), std::string::npos) << reply;
    EXPECT_NE(reply.find("](copy@"), std::string::npos);
    const std::string outside = turn("f2", "搜索“/etc”目录下的文件", "1");
    EXPECT_NE(outside.find("只能搜索用户主目录下的文件"), std::string::npos) << outside;
}

}  // namespace

namespace {

// Moves every task's next run into the past, as if the machine had been off since.
void miss_every_task(const fs::path& database) {
    // Edits the database directly, so the caller stops the server first and starts it again
    // afterwards.
    auto db = tovak::storage::Database::open(database);
    ASSERT_TRUE(db.has_value());
    // 3 * 86400000 ms is three days. A daily task is due within a day at most, so its next run
    // lands at least two days in the past and more than one run has been missed.
    ASSERT_TRUE((*db)
                    ->run("UPDATE scheduled_tasks SET next_run_ms = next_run_ms - 3 * 86400000")
                    .has_value());
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
int count(const std::string& text, const std::string& word) {
    int n = 0;
    for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
    return n;
}

TEST_F(ManagementServerTest, SavedCommandsRunByNameAndInsideOtherCommands) {
    put_file(dir_.path() / "Documents" / "plan-2026.txt", "年度计划");
    const std::string ran = turn("a1", "搜索名称包含“plan-2026”的文件", "1");
    EXPECT_NE(ran.find("💾保存为指令"), std::string::npos) << ran;
    EXPECT_NE(turn("a2", "保存指令“找计划”：搜索名称包含“plan-2026”的文件", "1").find("已保存"),
              std::string::npos);
    // This command's own text runs another saved command, which sets up the nested call checked at
    // the end.
    EXPECT_NE(turn("a3", "保存指令“每日简报”：执行指令“找计划”", "1").find("已保存"),
              std::string::npos);
    const std::string listed = turn("a4", "查看指令", "1");
    EXPECT_NE(listed.find("**每日简报**"), std::string::npos) << listed;
    // Sending just the name is enough to run a saved command.
    EXPECT_NE(turn("a5", "找计划", "1").find("plan-2026.txt"), std::string::npos);
    const std::string nested = turn("a6", "每日简报", "1");
    // The reply must name the inner command as well as show its result, so the reader can see
    // where the output came from.
    EXPECT_NE(nested.find("指令“找计划”"), std::string::npos) << nested;
    EXPECT_NE(nested.find("plan-2026.txt"), std::string::npos) << nested;
}

TEST_F(ManagementServerTest, MissedTasksRunOnceAtStartAndFailuresReachTheNotice) {
    put_file(dir_.path() / "Documents" / "plan-2026.txt", "年度计划");
    turn("t1", "保存指令“找计划”：搜索名称包含“plan-2026”的文件", "1");
    turn("t2", "保存指令“临时”：搜索名称包含“plan”的文件", "1");
    // The two schedules are worded differently, which covers both accepted forms, and both are
    // daily.
    const std::string scheduled = turn("t3", "每天早上8点执行指令“找计划”", "1");
    EXPECT_NE(scheduled.find("下次执行：**"), std::string::npos) << scheduled;
    turn("t4", "定时任务“每天早上8点”执行指令“临时”", "1");
    // Deleting the command leaves its task in place, so that task has nothing to run and provides
    // the failing case.
    turn("t5", "删除指令“临时”", "1");

    // The order matters: the process must be gone before the database is edited, and the due times
    // must be in the past before the new process looks for missed runs.
    server_->kill_hard();
    miss_every_task(server_->database_file());
    start_server();
    // The runs start with the server; the list shows them once they are recorded.
    std::string listed;
    // Each poll needs its own message id. The loop ends once both runs are listed, or after 100
    // tries, when the check below fails and prints the last list.
    for (int i = 0; i < 100 && count(listed, "错过后补执行") < 2; ++i)
        listed = turn("list" + std::to_string(i), "查看任务", "1");
    // Two entries for two tasks: each is made up for once, however many days it missed.
    EXPECT_EQ(count(listed, "错过后补执行"), 2) << listed;
    EXPECT_NE(listed.find("✅成功"), std::string::npos) << listed;
    EXPECT_NE(listed.find("没有名为“临时”的指令"), std::string::npos) << listed;

    // The successful run found the file: the run's reply is kept.
    {
        auto db = tovak::storage::Database::open(server_->database_file());
        ASSERT_TRUE(db.has_value());
        auto replies = (*db)->query("SELECT reply FROM task_runs WHERE ok = 1");
        // One row is expected because the other task failed. The null check comes first, so a
        // failed query is reported rather than dereferenced.
        ASSERT_TRUE(replies && replies->size() == 1u);
        EXPECT_NE((*replies)[0].text(0).find("plan-2026.txt"), std::string::npos);
    }

    const std::string marker(tovak::protocol::kNoticeMarker);
    const std::string notice = page_->raw("GET", with_key("/v0/chat/rlis"), {}).body;
    // The configured notice comes first and the report on the missed runs follows it.
    EXPECT_EQ(notice.rfind(marker + "今日提示" + marker + "记得**备份**数据。", 0), 0u) << notice;
    EXPECT_NE(notice.find("执行了 2 次，成功 1 次，失败 1 次"), std::string::npos) << notice;
    EXPECT_NE(notice.find("没有名为“临时”的指令"), std::string::npos) << notice;
    // Two markers are what a single notice has, so the report was joined to its body and did not
    // start a second notice.
    EXPECT_EQ(count(notice, marker), 2);
    EXPECT_EQ(page_->raw("GET", with_key("/v0/chat/rlis"), {}).body, "");

    // Clearing with t=1 removes the scheduled tasks together with the saved commands, as the next
    // two turns show.
    EXPECT_EQ(bytes("POST", with_key("/v0/chat/dellearnfile", "t=1"), fixed_request_id()).body,
              "ok");
    EXPECT_NE(turn("after1", "查看任务", "1").find("暂无任务"), std::string::npos);
    EXPECT_NE(turn("after2", "查看指令", "1").find("还没有保存的指令"), std::string::npos);
}

}  // namespace
