// 外部服务 through the real server: speech and pictures are made by the scripted provider,
// saved in the temporary home, and the page can load them from the file route.
#include <gtest/gtest.h>
#include <httplib.h>

#include "protocol/protocol.h"
#include "support/scripted_provider.h"
#include "support/server_process.h"
#include "util/text.h"

namespace {

using namespace tovak::testing;
namespace fs = std::filesystem;

// Runs a real server process whose home is a temporary folder, with the scripted provider set as
// its service. Tests send commands as the page does, then fetch the files that the replies point
// to.
class ExternalServicesServer : public ::testing::Test {
  protected:
    void SetUp() override {
        // The server has to be up before the page client is made, because the client takes the
        // server's request key. A failed ASSERT in SetUp makes gtest skip the test body.
        server_ = std::make_unique<ServerProcess>(dir_.path(), port_);
        ASSERT_TRUE(server_->start()) << "server did not start";
        page_ = std::make_unique<PageClient>(port_, server_->request_key());
        const Reply saved = page_->post_apis({{"baseurl", provider_.base_url()},
                                              {"apikey", "sk-e2e-secret-key"},
                                              {"textmodel", "plain"},
                                              {"imginfomodel", "plain"},
                                              {"textthink", "1"},
                                              {"imginfothink", "1"},
                                              {"voicemodel", "tts-1"},
                                              {"voicetype", "Ethan"},
                                              {"imagemodel", "painter"}});
        ASSERT_FALSE(nlohmann::json::parse(saved.body)["apis"].empty()) << saved.body;
    }

    // chatmsg answers only "ok". The real reply is fetched afterwards under the same mid, so each
    // command in a test needs a message id of its own.
    std::string command(const std::string& message_id, const std::string& input) {
        const std::string mid = tovak::protocol::salted_hash(message_id);
        EXPECT_EQ(page_->chatmsg(mid, input, "1").body, "ok");
        return page_->wait_final(mid);
    }

    // GET of the file route the way the page asks for a local image or audio source.
    httplib::Result get_file(const std::string& path) {
        httplib::Client client("127.0.0.1", port_);
        client.set_read_timeout(10, 0);
        return client.Get(
            "/v0/files/getfile?path=" + tovak::util::percent_encode(path) + "&mk=" + page_->mk(),
            {{"Origin", "tovak://app"}});
    }

    // The payload of the first "(scheme@…" or "(…" destination after `opener`, decoded.
    static std::string destination_after(const std::string& reply, const std::string& opener) {
        const auto start = reply.find(opener);
        if (start == std::string::npos) return {};
        const auto begin = start + opener.size();
        // The path in the link is percent-encoded, so the first blank or closing bracket really is
        // its end.
        const auto end = reply.find_first_of(" )", begin);
        std::string decoded;
        for (std::size_t i = begin; i < end; ++i) {
            // Both hex digits must lie inside the destination, otherwise the % is copied as it is.
            // For "%E9" the digits give the byte 0xE9, and i moves on by 2 here and by 1 in the
            // loop.
            if (reply[i] == '%' && i + 2 < end) {
                decoded.push_back(
                    static_cast<char>(std::stoi(reply.substr(i + 1, 2), nullptr, 16)));
                i += 2;
            } else {
                decoded.push_back(reply[i]);
            }
        }
        return decoded;
    }

    // Members are destroyed in reverse order, so the page client and the server go before the
    // provider, and the folder goes last.
    TempDir dir_;
    int port_ = free_loopback_port();
    ScriptedProvider provider_;
    std::unique_ptr<ServerProcess> server_;
    std::unique_ptr<PageClient> page_;
};

TEST_F(ExternalServicesServer, SpeechAndPicturesAreSavedInHomeAndServedToThePage) {
    const std::string spoken = command("voice", "生成语音,语音内容为“您好！欢迎使用Tovak助手”");
    const std::string audio = destination_after(spoken, "(audio@");
    ASSERT_TRUE(audio.starts_with(dir_.path().string())) << spoken;
    EXPECT_NE(audio.find("/Tovak/voice-"), std::string::npos) << audio;
    // The voice set in SetUp must reach the provider. This is checked before the picture command,
    // which makes a request of its own.
    EXPECT_EQ(provider_.last_request()["voice"], "Ethan");
    auto played = get_file(audio);
    ASSERT_TRUE(played);
    EXPECT_EQ(played->status, 200);
    EXPECT_EQ(played->get_header_value("Content-Type"), "audio/mpeg");
    // Compared byte for byte with what the provider sent, so saving and serving must not alter the
    // data.
    EXPECT_EQ(played->body, scripted_speech());

    const std::string drawn = command("picture", "生成图片，图片内容为“三峡的江水，水墨画风格”");
    const std::string picture = destination_after(drawn, "](");
    ASSERT_TRUE(picture.ends_with(".png")) << drawn;
    auto shown = get_file(picture);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->status, 200);
    EXPECT_EQ(shown->get_header_value("Content-Type"), "image/png");
    EXPECT_EQ(shown->body, scripted_picture());

    // Checked last, when both commands have used the key and had their chance to log it.
    EXPECT_EQ(read_file(server_->log_file()).find("sk-e2e-secret-key"), std::string::npos);
}

}  // namespace
