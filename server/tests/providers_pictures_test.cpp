// Pictures the user attached go to the text model beside the message, in 对话 and in Agent runs:
// only those the user's own input names, and only while the model takes them. A refusal is
// tried once, falls back to the text alone and is remembered per model.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agents/agent_run.h"
#include "agents/relay.h"
#include "agents_run_fixture.h"
#include "util/base64.h"

namespace tovak::providers {
namespace {

using json = nlohmann::json;
using testing::CollectingWriter;

const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "IHDR的其余部分";

class PicturesTest : public testing_support::AgentRunFixture {
  public:
    PicturesTest() {
        testing_support::write_file(home() / "截图.png", kPng);
        testing_support::write_file(home() / "历史.png", kPng);
        testing_support::write_file(home() / ".hidden" / "x.png", kPng);
        testing_support::write_file(home() / "假.png", "只是文字");
        testing_support::write_file(home() / "notes.txt", "笔记");
        provider_.set_script([](const json&, int) -> testing::ToolProvider::Answer {
            return {"看到了。", {}};
        });
    }

    desktop::UserFolders folders() const { return {home(), home() / ".config"}; }

    // The user names one real picture among a hidden one, a fake one and a text file; an
    // earlier answer of the model names another picture.
    std::string chat_turn() {
        ports::Turn turn;
        turn.ctype = "0";
        turn.input = "看看“~/截图.png”“~/.hidden/x.png”“~/假.png”“~/notes.txt”";
        turn.history = {{"上一张", "已保存到“~/历史.png”"}};
        CollectingWriter out;
        agents::relay_to_model(turn, out, client_, {}, folders());
        return out.shown();
    }

    std::string agent_turn() {
        agents::AgentRunContext ctx{services_, registry_, paused_, home() / ".config",
                                    std::chrono::system_clock::now()};
        CollectingWriter out;
        agents::run_agent_task(agents::AgentTask{"描述“~/截图.png”", false}, {}, out, ctx);
        return out.shown();
    }

    // The pictures each request carried, by message.
    std::vector<std::vector<std::string>> pictures_sent() const {
        std::vector<std::vector<std::string>> out;
        for (const json& request : provider_.requests()) {
            std::vector<std::string> urls;
            for (const json& message : request["messages"]) {
                if (!message["content"].is_array()) continue;
                for (const json& part : message["content"])
                    if (part["type"] == "image_url") urls.push_back(part["image_url"]["url"]);
            }
            out.push_back(urls);
        }
        return out;
    }
};

const std::string kPngUrl = "data:image/png;base64," + util::base64_encode(kPng);

TEST_F(PicturesTest, OnlyTheUsersAttachedPictureGoesToAModelThatTakesPictures) {
    struct Case {
        const char* name;
        std::string (PicturesTest::*turn)();
    };
    for (const Case& c :
         {Case{"对话", &PicturesTest::chat_turn}, Case{"Agent", &PicturesTest::agent_turn}}) {
        SCOPED_TRACE(c.name);
        const std::size_t before = provider_.requests().size();
        EXPECT_TRUE((this->*c.turn)().ends_with("看到了。"));
        const auto sent = pictures_sent();
        ASSERT_EQ(sent.size(), before + 1);
        EXPECT_EQ(sent.back(), std::vector<std::string>{kPngUrl});
        // The text goes along unchanged beside it, the quoted paths included.
        const json last = provider_.requests().back()["messages"].back();
        EXPECT_EQ(last["role"], "user");
        EXPECT_NE(last["content"][0]["text"].get<std::string>().find("“~/截图.png”"),
                  std::string::npos);
    }
    EXPECT_EQ(store_.accepts_pictures(store_.current().name, "tool-model"), true);
}

TEST_F(PicturesTest, AModelThatRefusesPicturesGetsTheTextAloneOnceAndThenAlways) {
    provider_.refuse_pictures();
    for (const auto turn : {&PicturesTest::chat_turn, &PicturesTest::agent_turn}) {
        EXPECT_TRUE((this->*turn)().ends_with("看到了。"))
            << "the refusal is no error for the user";
    }
    // The first turn tried once with the picture and again without; the refusal was kept.
    const auto sent = pictures_sent();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0], std::vector<std::string>{kPngUrl});
    EXPECT_TRUE(sent[1].empty());
    EXPECT_TRUE(sent[2].empty());
    EXPECT_TRUE(provider_.requests()[1]["messages"].back()["content"].is_string());
    EXPECT_EQ(store_.accepts_pictures(store_.current().name, "tool-model"), false);
}

}  // namespace
}  // namespace tovak::providers
