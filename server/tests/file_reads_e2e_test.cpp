// What steps and Agent tools may read, through the real server. Its data folder, like the
// Host's with the key file, lies where XDG_DATA_HOME puts it: here the home folder itself, so
// neither is hidden, and only the rule on the app's own folders keeps them from being sent.
#include <gtest/gtest.h>

#include <fstream>

#include "protocol/protocol.h"
#include "support/scripted_provider.h"
#include "support/server_process.h"
#include "support/tool_provider.h"

namespace {

using namespace tovak::testing;
namespace fs = std::filesystem;
using nlohmann::json;

// Creates missing parent folders first and writes in binary, so the bytes land unchanged. The
// temporary stream closes at the end of the statement, so the file is complete when this returns.
void write_text(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

class FileReadsServer : public ::testing::Test {
  protected:
    void SetUp() override {
        server_ = std::make_unique<ServerProcess>(dir_.path(), port_);
        ASSERT_TRUE(server_->start()) << "server did not start";
        page_ = std::make_unique<PageClient>(port_, server_->request_key());
        // Kept so that the Agent test can search what was sent and what was answered for the key's
        // own text.
        key_ = read_file(home() / "com.tovak.mate" / "mk");
        ASSERT_FALSE(key_.empty());
        write_text(home() / "Documents" / "notes.txt", "会议纪要：周五发布");
    }

    fs::path home() const { return dir_.path(); }

    std::string turn(const std::string& message_id, const std::string& input,
                     const std::string& kind) {
        const std::string mid = tovak::protocol::salted_hash(message_id);
        EXPECT_EQ(page_->chatmsg(mid, input, kind).body, "ok");
        return page_->wait_final(mid);
    }

    // Declared first, so it is destroyed last: the page client and the server go before the folder
    // they work on.
    TempDir dir_;
    int port_ = free_loopback_port();
    std::unique_ptr<ServerProcess> server_;
    std::unique_ptr<PageClient> page_;
    std::string key_;
};

TEST_F(FileReadsServer, ChainsCannotUploadTheAppsOwnDataToTheModel) {
    ScriptedProvider provider;
    ASSERT_EQ(page_->use_text_model(provider.base_url(), "plain").status, 200);
    fs::create_directories(home() / "Desktop");
    // An ordinary name in an ordinary folder that leads to the key file; the third source below
    // reaches the key through it.
    fs::create_symlink(home() / "com.tovak.mate" / "mk", home() / "Desktop" / "notes.txt");
    const std::vector<std::string> sources = {"com.tovak.mate/mk", "~/tovak-server/server.db",
                                              "桌面/notes.txt", "文档/../com.tovak.mate/mk"};
    for (const std::string& source : sources) {
        const std::string reply =
            turn("leak " + source, "上传文件“" + source + "”，询问大模型“这是什么”", "1");
        EXPECT_NE(reply.find("不能读取本程序自己的数据"), std::string::npos) << reply;
    }
    // Checked after all four sources: a refusal in the reply is not enough, the provider must not
    // have been called at all.
    EXPECT_TRUE(provider.requests().empty()) << provider.last_request().dump();

    // The counterpart: a normal document still goes out, and the count of exactly one also shows
    // that the four refusals left no request behind.
    const std::string allowed = turn("notes", "上传文件“文档/notes.txt”，询问大模型“总结”", "1");
    ASSERT_EQ(provider.requests().size(), 1u) << allowed;
    const std::string sent = provider.last_request()["messages"][0]["content"];
    EXPECT_NE(sent.find("会议纪要：周五发布"), std::string::npos) << sent;
}

TEST_F(FileReadsServer, AgentToolsCannotReadTheAppsOwnData) {
    ToolProvider provider;
    // The first request is answered with three tool calls, later ones with plain text. Hence two
    // requests: the second carries the tool results under call_1 to call_3, in the order of the
    // calls.
    provider.set_script([](const json&, int number) -> ToolProvider::Answer {
        if (number > 1) return {"好的。", {}};
        return {"",
                {{"read_file", {{"path", "com.tovak.mate/mk"}}},
                 {"read_file", {{"path", "~/tovak-server/server.db"}}},
                 {"read_file", {{"path", "文档/notes.txt"}}}}};
    });
    ASSERT_EQ(page_->use_text_model(provider.base_url(), "tool-model").status, 200);
    const std::string reply = turn("agent", "读一下我的文件", "4");
    const auto requests = provider.requests();
    ASSERT_EQ(requests.size(), 2u) << reply;
    for (const char* id : {"call_1", "call_2"}) {
        const std::string refused = tool_result(requests[1], id).value_or("");
        EXPECT_TRUE(refused.starts_with("失败：")) << id << refused;
    }
    EXPECT_EQ(tool_result(requests[1], "call_3"), "会议纪要：周五发布");
    // A failure text could still carry file contents, so the whole second request and the reply
    // are searched for the key.
    EXPECT_EQ(requests[1].dump().find(key_), std::string::npos);
    EXPECT_EQ(reply.find(key_), std::string::npos);
}

}  // namespace
