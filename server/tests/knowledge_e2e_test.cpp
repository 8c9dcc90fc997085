// The knowledge base through the real server: a folder added in 指令, indexed by the server's
// own indexer, searched and asked about in 指令 and in the Agent kind, against a scripted
// provider.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "protocol/protocol.h"
#include "support/knowledge_files.h"
#include "support/scripted_provider.h"
#include "support/server_process.h"
#include "util/text.h"

namespace {

using namespace tovak::testing;
namespace fs = std::filesystem;

class KnowledgeServer : public ::testing::Test {
  protected:
    void SetUp() override {
        server_ = std::make_unique<ServerProcess>(dir_.path(), port_);
        ASSERT_TRUE(server_->start()) << "server did not start";
        page_ = std::make_unique<PageClient>(port_, server_->request_key());
        ASSERT_EQ(page_->use_text_model(provider_.base_url(), "cite").status, 200);
        write_text(folder() / "长城.txt",
                   "长城在北京的北边，全长两万多公里。\n\n故宫在北京城中间。");
        write_pdf(folder() / "guide.pdf", {{"Cover"}, {"The Great Wall lies north of Beijing."}});
    }

    fs::path folder() const { return dir_.path() / "Documents" / "资料"; }

    std::string turn(const std::string& input, const std::string& kind = "1") {
        const std::string mid = tovak::protocol::salted_hash(input + std::to_string(++turns_));
        EXPECT_EQ(page_->chatmsg(mid, input, kind).body, "ok");
        return page_->wait_marked(mid);
    }

    // Asks until the answer holds `needle` (the indexer works on its own thread).
    bool eventually_says(const std::string& input, const std::string& needle) {
        std::string last;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < until) {
            last = shown(turn(input));
            if (last.find(needle) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ADD_FAILURE() << last;
        return false;
    }

    TempDir dir_;
    int port_ = free_loopback_port();
    ScriptedProvider provider_;
    std::unique_ptr<ServerProcess> server_;
    std::unique_ptr<PageClient> page_;
    int turns_ = 0;
};

TEST_F(KnowledgeServer, AnAddedFolderIsAskedAboutWithCitationsThatOpenTheRightFile) {
    EXPECT_NE(shown(turn("添加知识库“文档/资料”")).find("已把"), std::string::npos);
    ASSERT_TRUE(eventually_says("查看知识库", "：2 个文件"));

    const std::string wall = (folder() / "长城.txt").string();
    const std::string cite =
        "[\\[1\\]](submit@" + tovak::util::percent_encode("打开“" + wall + "”") + ")";
    for (const std::string kind : {"1", "4"}) {
        SCOPED_TRACE(kind);
        const std::size_t before = provider_.requests().size();
        const std::string reply = turn("知识库问答“长城在哪里”", kind);
        ASSERT_EQ(provider_.requests().size(), before + 1) << reply;
        const auto sent = provider_.requests().back();
        EXPECT_FALSE(sent.contains("tools")) << "no Agent run";
        const std::string prompt = sent["messages"].back()["content"];
        EXPECT_NE(prompt.find("长城在北京的北边，全长两万多公里。"), std::string::npos) << prompt;
        EXPECT_NE(prompt.find("[1] 文件：" + wall), std::string::npos) << prompt;
        // The citation is a link the server wrote, outside the model's span.
        const std::size_t at = reply.find(cite);
        ASSERT_NE(at, std::string::npos) << reply;
        const std::size_t open = reply.rfind(tovak::protocol::kOutsideOpen, at);
        const std::size_t close = reply.rfind(tovak::protocol::kOutsideClose, at);
        EXPECT_TRUE(open == std::string::npos || (close != std::string::npos && close > open));
        EXPECT_NE(shown(reply).find("`" + wall + "`"), std::string::npos) << reply;
    }

    // A page of a PDF is cited by its number.
    EXPECT_NE(shown(turn("知识库搜索“Great Wall north”")).find("guide.pdf` · 第2页"),
              std::string::npos);

    // A file edited on disk is found with its new text.
    write_text(folder() / "长城.txt", "八达岭长城每天早上六点开门。");
    EXPECT_TRUE(eventually_says("知识库搜索“八达岭开门”", "每天早上六点开门"));
}

}  // namespace
