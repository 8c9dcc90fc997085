// 系统操作 and the guardrail through the real server, spoken to the way the page does, on
// files of a temporary home (HOME and XDG_DATA_HOME are the test's own folder).
#include <gtest/gtest.h>

#include "agents_test_support.h"
#include "protocol/protocol.h"
#include "support/server_process.h"

namespace {

namespace fs = std::filesystem;
using namespace tovak::testing;
using tovak::protocol::salted_hash;
using tovak::testing_support::link_payloads;
using tovak::testing_support::write_file;

// Each test gets its own server process on a free port and its own temporary home, and talks to it
// through a page client. Members are destroyed in reverse order, so the page goes first, then the
// server, and the folder last.
class SystemE2eTest : public ::testing::Test {
  protected:
    void SetUp() override {
        server_ = std::make_unique<ServerProcess>(dir_.path(), port_);
        ASSERT_TRUE(server_->start()) << "server did not start";
        // The key is read only after start() has succeeded; a failed ASSERT_TRUE leaves SetUp
        // before this line and the test body does not run.
        page_ = std::make_unique<PageClient>(port_, server_->request_key());
    }

    // A visible turn of the 指令 kind, or a hidden one (a new reply id either way).
    std::string turn(const std::string& input) {
        // The counter goes into the hash, so the same input sent twice still gets two different
        // reply ids.
        const std::string mid = salted_hash("turn-" + std::to_string(++turns_));
        EXPECT_EQ(page_->chatmsg(mid, input, "1").body, "ok");
        return page_->wait_final(mid);
    }

    // Returns the first `submit` payload that begins with the prefix; rfind with position 0 tests
    // the start only. Without one the test fails but goes on with an empty string.
    std::string confirm_link(const std::string& reply) {
        for (const auto& link : link_payloads(reply, "submit")) {
            if (link.rfind("确认执行#", 0) == 0) return link;
        }
        ADD_FAILURE() << "no confirm link in: " << reply;
        return {};
    }

    fs::path desktop() const { return dir_.path() / "Desktop"; }

    TempDir dir_;
    int port_ = free_loopback_port();
    std::unique_ptr<ServerProcess> server_;
    std::unique_ptr<PageClient> page_;
    int turns_ = 0;
};

TEST_F(SystemE2eTest, OrganisingIsConfirmedOnceAndUndoneByTheHiddenTurn) {
    write_file(desktop() / "a.jpg", "picture");
    write_file(desktop() / "b.docx", "document");

    // The first turn only announces the plan: it counts two files, and a.jpg has not moved yet.
    const std::string held = turn("整理桌面");
    EXPECT_NE(held.find(" 2 个文件按类型移入分类文件夹"), std::string::npos) << held;
    EXPECT_TRUE(fs::exists(desktop() / "a.jpg"));

    const std::string link = confirm_link(held);
    const std::string done = turn(link);
    EXPECT_NE(done.find("已把 2 个文件移入分类文件夹"), std::string::npos) << done;
    EXPECT_EQ(read_file(desktop() / "图片" / "a.jpg"), "picture");
    EXPECT_EQ(read_file(desktop() / "文档" / "b.docx"), "document");

    // The same link sent a second time is refused, so a confirmation works for one run.
    EXPECT_NE(turn(link).find("这个确认链接已经失效"), std::string::npos);

    // Exactly one undo link is required before front() is read.
    const auto undo = link_payloads(done, "submithid");
    ASSERT_EQ(undo.size(), 1u) << done;
    EXPECT_NE(turn(undo.front()).find("2 个文件放回了原处"), std::string::npos);
    EXPECT_EQ(read_file(desktop() / "a.jpg"), "picture");
    EXPECT_EQ(read_file(desktop() / "b.docx"), "document");
    // Undoing also removes the folder that organising had made.
    EXPECT_FALSE(fs::exists(desktop() / "图片"));

    const std::string log = read_file(server_->log_file());
    EXPECT_NE(log.find("organised " + desktop().string() + ": 2 files moved"), std::string::npos)
        << log;
    EXPECT_NE(log.find("files put back"), std::string::npos) << log;
}

TEST_F(SystemE2eTest, DeletedFilesGoToTheTrashOfTheDataHome) {
    write_file(desktop() / "old.txt", "old");
    const std::string held = turn("删除文件“桌面/old.txt”");
    EXPECT_TRUE(fs::exists(desktop() / "old.txt"));
    EXPECT_NE(turn(confirm_link(held)).find("移到回收站"), std::string::npos);
    // The trash lies directly in the test's folder because that folder is the data home, with the
    // file and its info record in separate subfolders.
    EXPECT_EQ(read_file(dir_.path() / "Trash" / "files" / "old.txt"), "old");
    const std::string info = read_file(dir_.path() / "Trash" / "info" / "old.txt.trashinfo");
    EXPECT_NE(info.find("Path=" + (desktop() / "old.txt").string() + "\n"), std::string::npos)
        << info;
}

TEST_F(SystemE2eTest, ShellCommandsNeedTheGuardrailOffAndStayOutOfTheLog) {
    EXPECT_NE(turn("命令行执行```echo secret-value-123```").find("不能执行命令行"),
              std::string::npos);
    const std::string off = turn("关闭安全护栏");
    EXPECT_NE(turn(confirm_link(off)).find("安全护栏已关闭"), std::string::npos);

    const std::string ran = turn("命令行执行```echo secret-value-123```");
    // The newlines on both sides match the output on a line of its own; in the command text the
    // value follows a space.
    EXPECT_NE(ran.find("\nsecret-value-123\n"), std::string::npos) << ran;
    const std::string log = read_file(server_->log_file());
    EXPECT_NE(log.find("guardrail turned off"), std::string::npos) << log;
    EXPECT_NE(log.find("shell command ran: exit 0"), std::string::npos) << log;
    // The value stands in both the command and its output, so its absence shows that neither was
    // logged.
    EXPECT_EQ(log.find("secret-value-123"), std::string::npos) << log;
}

}  // namespace
