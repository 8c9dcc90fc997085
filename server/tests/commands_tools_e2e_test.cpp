// 工具 steps through the real server, the way the page sends a 指令 turn.
#include <gtest/gtest.h>

#include "protocol/protocol.h"
#include "support/server_process.h"

namespace {

using namespace tovak::testing;
using tovak::protocol::salted_hash;

TEST(ToolsThroughTheServer, TheSampleDecryptsAndIsSavedToTheDesktop) {
    TempDir home;
    const int port = free_loopback_port();
    ServerProcess server(home.path(), port);
    // ASSERT ends the test here, because the page client below needs a running server to talk to.
    ASSERT_TRUE(server.start()) << "server did not start";
    PageClient page(port, server.request_key());

    const std::string mid = salted_hash("msg-tools");
    const std::string input =
        "解密```Aeg2U7RSUs5Dq9Ki/DooduX7G2vGzoxwZ/gG6kqgpswWz2Sqpr8ljfb6kD9f4EPTDuPfLnt0hy3MH5zgsIJ"
        "yYN0eIts=```,解密密钥为```tvk```，保存解密内容到“桌面/1.txt”文件";
    ASSERT_EQ(page.chatmsg(mid, input, "1").body, "ok");
    // The post is only acknowledged with "ok"; the reply arrives separately and is matched by the
    // same mid.
    const std::string reply = page.wait_final(mid);
    EXPECT_NE(reply.find("🔓解密结果：\n\n欢迎使用Tovak助手"), std::string::npos) << reply;
    EXPECT_NE(reply.find("💾已保存到"), std::string::npos) << reply;
    // Checked after the final reply, when the save step has ended. The file holds the bare
    // plaintext without the reply's heading.
    EXPECT_EQ(read_file(home.path() / "Desktop" / "1.txt"), "欢迎使用Tovak助手");
}

}  // namespace
