// The web palette's chain through the real server, the way the page sends a 指令 turn; and the
// browser ends with the server.
#include <gtest/gtest.h>

#include <fstream>

#include "commands_web_support.h"
#include "protocol/protocol.h"
#include "support/server_process.h"
#include "support/test_web_site.h"

namespace {

namespace fs = std::filesystem;
using namespace tovak::testing;
using tovak::protocol::salted_hash;
using tovak::testing_support::eventually;

// Browsers whose command line names `folder` (their profile lives there).
int browsers_under(const fs::path& folder) {
    int count = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "cmdline", std::ios::binary);
        const std::string cmdline(std::istreambuf_iterator<char>(in), {});
        if (cmdline.find("--user-data-dir=" + folder.string()) != std::string::npos) ++count;
    }
    return count;
}

TEST(WebThroughTheServer, ThePalettesChainRunsAndTheBrowserEndsWithTheServer) {
    TempDir home;
    const fs::path temporary = home.path() / "tmp";
    fs::create_directories(temporary);
    TestWebSite site;
    const int port = free_loopback_port();
    ServerProcess server(home.path(), port,
                         {{"TOVAK_BROWSER_HEADLESS", "1"}, {"TMPDIR", temporary.string()}});
    ASSERT_TRUE(server.start()) << "server did not start";
    PageClient page(port, server.request_key());

    const std::string mid = salted_hash("msg-web");
    const std::string input = "访问“" + site.url("/") +
                              "”，点击“商品搜索”，在“搜索”输入框内输入“零食”，"
                              "获取“//ul[@id='live']”节点的内容";
    ASSERT_EQ(page.chatmsg(mid, input, "1").body, "ok");
    const std::string reply = page.wait_final(mid, 5000);
    EXPECT_NE(reply.find("🍀已打开 **测试商城**"), std::string::npos) << reply;
    EXPECT_NE(reply.find("按占位提示找到"), std::string::npos) << reply;
    EXPECT_NE(reply.find("零食大礼包"), std::string::npos) << reply;
    EXPECT_EQ(reply.find("❌"), std::string::npos) << reply;
    EXPECT_GE(browsers_under(temporary), 1);

    // Stopping the server closes its browser and removes the private profile.
    page.off();
    EXPECT_TRUE(server.wait_exit(60'000).has_value());
    EXPECT_TRUE(eventually([&] { return browsers_under(temporary) == 0; }));
    EXPECT_TRUE(fs::is_empty(temporary));
}

}  // namespace
