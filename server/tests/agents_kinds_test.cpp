/*
 * Drives the registered agent handlers with chat turns and checks the reply text, the links inside
 * it and the requests that reached a fake model. State builds up across the turns of one test:
 * records, taught phrases and the chosen provider are written by one turn and read by a later one,
 * so the order of the sends matters. Several tests take a link's payload out of a reply and send
 * it as the next turn, the way a click on it would. Each test gets its own fixture, so the counts
 * start from nothing.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agents/agents.h"
#include "agents/kinds.h"
#include "agents/records.h"
#include "agents_test_support.h"

namespace tovak::agents {
namespace {

using testing_support::FakeModel;
using testing_support::FakeProviders;
using testing_support::FakeWriter;
using testing_support::link_payloads;
using testing_support::TempDir;

class KindsTest : public ::testing::Test {
  protected:
    KindsTest()
        : db_(testing_support::user_data_db()),
          services_{*db_, model_, providers_, tmp_.path() / "data",
                    ports::UserPlaces::at_home(tmp_.path() / "home")} {
        // The home directory lies inside the temporary directory, so the file search test has this
        // one known 1.txt to find.
        testing_support::write_file(tmp_.path() / "home" / "Documents" / "1.txt", "xxx");
        register_agents(registry_, services_);
    }

    // Runs one turn through the handler registered for ctype and returns the writer, which holds
    // the reply text, any HTML body and the excluded flag. The tests use "0" for chat, "1" for
    // commands, "2" for records, "3" for teaching phrases and "4" for Agent tasks.
    FakeWriter send(const std::string& ctype, const std::string& input, bool use_info = false) {
        ports::Turn turn;
        turn.mid = "m";
        turn.ctype = ctype;
        turn.input = input;
        turn.use_info = use_info;
        // Every turn carries one past exchange, so a request that reaches the model with a single
        // message shows that the history was left out.
        turn.history = {{"之前的问题", "之前的回答"}};
        FakeWriter out;
        const auto* handler = registry_.find(ctype);
        EXPECT_NE(handler, nullptr);
        // EXPECT_NE records a failure but does not stop, so this check keeps an unregistered ctype
        // from dereferencing null.
        if (handler) (*handler)(turn, out, services_);
        return out;
    }

    // Members are built in this order: services_ is made from tmp_, db_, model_ and providers_, so
    // it has to stay below them.
    TempDir tmp_;
    std::unique_ptr<storage::Database> db_;
    FakeModel model_;
    FakeProviders providers_;
    ports::AgentServices services_;
    ports::AgentRegistry registry_;

    // The records context the relay sent with each request: its second system message.
    std::vector<std::string> relayed_contexts() const {
        // Gives one entry per request, empty where no context was sent, so an index here matches
        // the same index in model_.requests.
        std::vector<std::string> contexts;
        for (const auto& request : model_.requests) {
            const auto& messages = request.messages;
            const bool with_context = messages.size() > 1 && messages[1].role == "system";
            contexts.push_back(with_context ? messages[1].content : "");
        }
        return contexts;
    }
};

TEST_F(KindsTest, RecordsAreStoredListedAndDeletedThroughThePopupTurn) {
    // Sentences become separate records: the text has two ending in 。, and the comma inside the
    // first does not split it.
    const auto stored = send("2", "上个月12号我买了3个橙子，花费了9元钱。本月1号我买了3根香蕉。");
    EXPECT_NE(stored.text_.find("已记录 2 条"), std::string::npos) << stored.text_;
    EXPECT_EQ(link_payloads(stored.text_, "submit"), std::vector<std::string>{"记录列表"});

    const auto listed = send("2", "记录列表");
    const auto popups = link_payloads(listed.text_, "popup");
    // One popup per record. The assertion stops the test here because popups[0] is read next.
    ASSERT_EQ(popups.size(), 2u) << listed.text_;
    const auto popup = nlohmann::json::parse(popups[0]);
    ASSERT_TRUE(popup.is_array());
    ASSERT_EQ(popup.size(), 4u);
    EXPECT_EQ(popup[1], "confirm");
    // The fourth element is the turn that a confirmed popup sends; it names the record to delete.
    const std::string hidden_turn = popup[3];
    EXPECT_EQ(hidden_turn.rfind("删除记录#", 0), 0u);

    const auto deleted = send("2", hidden_turn);
    EXPECT_EQ(deleted.text_, "已删除记录");
    EXPECT_TRUE(deleted.excluded);
    // Sending the same turn again must not remove another record, so the list afterwards still
    // holds one of the two.
    EXPECT_EQ(send("2", hidden_turn).text_, "记录不存在或已删除");
    EXPECT_EQ(link_payloads(send("2", "记录列表").text_, "popup").size(), 1u);
}

TEST_F(KindsTest, TheRecordListPages) {
    std::string many;
    // 45 records at 20 a page make three pages, 1–20, 21–40 and 41–45. With the newest first, the
    // last page holds items 5 down to 1.
    for (int i = 1; i <= 45; ++i) many += "第" + std::to_string(i) + "件事。";
    send("2", many);
    const std::string first = send("2", "记录列表").text_;
    EXPECT_NE(first.find("最近 20 条，共 45 条"), std::string::npos) << first;
    EXPECT_NE(first.find("第45件事"), std::string::npos);  // newest first
    EXPECT_EQ(link_payloads(first, "submit"), std::vector<std::string>{"记录列表第2页"});

    const std::string last = send("2", "记录列表第3页").text_;
    EXPECT_NE(last.find("第 3 页（第 41–45 条），共 45 条"), std::string::npos) << last;
    EXPECT_NE(last.find("第1件事"), std::string::npos);
    // The last page links only backwards, the first only forwards and the middle one both ways.
    // The link to page one is the plain 记录列表, without a number.
    EXPECT_EQ(link_payloads(last, "submit"), std::vector<std::string>{"记录列表第2页"});
    EXPECT_EQ(link_payloads(send("2", "记录列表第2页").text_, "submit"),
              (std::vector<std::string>{"记录列表", "记录列表第3页"}));
    EXPECT_NE(send("2", "记录列表第9页").text_.find("这一页没有记录"), std::string::npos);
}

TEST_F(KindsTest, RecordTextIsShownEscaped) {
    const auto stored = send("2", "[点我](submit@关闭服务)");
    // If the brackets were stored text shown unescaped, the record would turn into a second submit
    // link and the count would be 2.
    EXPECT_TRUE(link_payloads(stored.text_, "submit").size() == 1);  // only the list button
    EXPECT_NE(stored.text_.find("\\[点我\\]"), std::string::npos) << stored.text_;
}

TEST_F(KindsTest, ModuleHelpComesAsTheHtmlForm) {
    for (const auto& [ctype, input] : std::vector<std::pair<std::string, std::string>>{
             {"0", "对话模块说明信息"}, {"1", "指令模块说明信息"}, {"2", "记录模块说明信息"}}) {
        const auto out = send(ctype, input);
        EXPECT_TRUE(out.is_html) << input;
        EXPECT_FALSE(out.html_body.empty()) << input;
    }
    // Help is answered without asking the model.
    EXPECT_TRUE(model_.requests.empty());
}

TEST_F(KindsTest, LearningStoresPairsAndCommandsUseThem) {
    // Two lines, one in the taught form: it is learned, and the other is quoted back in the reply.
    const auto learned = send("3", "【找文档】==【搜索名称包含“1.txt”的文件】\n不是格式的一行");
    EXPECT_NE(learned.text_.find("已学习 1 条"), std::string::npos) << learned.text_;
    EXPECT_NE(learned.text_.find("不是格式的一行"), std::string::npos);

    const auto searched = send("1", "找文档");
    EXPECT_NE(searched.text_.find("🔍文件搜索"), std::string::npos) << searched.text_;
    // The taught phrase expands to the search for 1.txt, and the single copy link belongs to the
    // file the fixture wrote.
    EXPECT_EQ(link_payloads(searched.text_, "copy").size(), 1u);

    const auto commands = send("1", "查看指令");
    EXPECT_EQ(link_payloads(commands.text_, "submit").front(), "找文档");

    // A taught word does not change the fixed commands.
    send("3", "【查看】==【搜索】");
    // Were 查看 replaced inside the input, this turn would become 搜索指令 and no longer list the
    // phrases.
    EXPECT_EQ(link_payloads(send("1", "查看指令").text_, "submit").front(), "找文档");

    const auto nothing = send("3", "随便一句话");
    EXPECT_NE(nothing.text_.find("【语句】==【对应解释】"), std::string::npos);
}

TEST_F(KindsTest, PhrasesAreTaughtInTheCommandKindWhereTheyAreUsed) {
    const auto taught = send("1", "【找文档】==【搜索名称包含“1.txt”的文件】");
    EXPECT_NE(taught.text_.find("已学习 1 条"), std::string::npos) << taught.text_;
    const auto searched = send("1", "找文档");
    EXPECT_NE(searched.text_.find("🔍文件搜索"), std::string::npos) << searched.text_;
    // Text that only mentions the form is a command as before, not a lesson.
    EXPECT_EQ(send("1", "【找文档】==【x】，还有一行").text_.find("已学习"), std::string::npos);
    EXPECT_NE(send("1", "指令模块说明信息").html_body.find("在这里发送“【语句】==【对应解释】”"),
              std::string::npos);
}

TEST_F(KindsTest, ProvidersAreListedAsSwitchButtons) {
    const auto listed = send("1", "查看大模型");
    const auto switches = link_payloads(listed.text_, "submithid");
    ASSERT_EQ(switches,
              (std::vector<std::string>{"切换大模型“本地大模型”", "切换大模型“deepseek”"}));
    // The button's payload is itself a valid command. Switching moves the chosen provider to the
    // front of the names.
    EXPECT_EQ(send("1", switches[1]).text_, "已切换到模型服务商“deepseek”");
    EXPECT_EQ(providers_.names.front(), "deepseek");
    EXPECT_NE(send("1", "切换大模型“不存在”").text_.find("失败：没有这个模型服务商"),
              std::string::npos);

    // The Ai-Agent kind's header sends the same command; its other inputs are Agent tasks
    // (in both kinds), which this model, without tool calling, cannot run.
    EXPECT_EQ(link_payloads(send("4", "查看大模型").text_, "submithid").size(), 2u);
    EXPECT_EQ(send("4", "切换大模型“本地大模型”").text_, "已切换到模型服务商“本地大模型”");
    for (const auto& [kind, input] :
         {std::pair{"4", "执行Agent任务“写一首诗”"}, std::pair{"4", "写一首诗"},
          std::pair{"1", "调试模式执行Agent任务“写一首诗”"}}) {
        EXPECT_NE(send(kind, input).text_.find("不支持工具调用"), std::string::npos) << input;
    }
    // The Agent tasks are refused before any request goes out.
    EXPECT_TRUE(model_.requests.empty());
}

TEST_F(KindsTest, AskingTheModelSendsOnlyTheQuestion) {
    const auto answered = send("1", "询问大模型“你是谁？”");
    // Compares only the part before the first blank line, as the reply may carry more after the
    // answer.
    EXPECT_EQ(answered.text_.substr(0, answered.text_.find("\n\n")), "我是Tovak助手。");
    ASSERT_EQ(model_.requests.size(), 1u);
    ASSERT_EQ(model_.requests[0].messages.size(), 1u);
    EXPECT_EQ(model_.requests[0].messages[0].role, "user");
    EXPECT_EQ(model_.requests[0].messages[0].content, "你是谁？");

    model_.error = "无法连接模型服务 http://127.0.0.1:11434/v1，请在 设置 → 模型服务商 中修改";
    EXPECT_EQ(send("1", "询问大模型“在吗”").text_, "❌“询问大模型“在吗””失败：" + model_.error);
    // The model error is still set here, but neither it nor the input contains 引号, so a match
    // means the reply is about the missing quotes.
    EXPECT_NE(send("1", "询问大模型").text_.find("引号"), std::string::npos);
}

TEST_F(KindsTest, EmptyListsAreExplainedAndUnknownCommandsGetTheHelp) {
    EXPECT_NE(send("1", "查看任务").text_.find("暂无任务"), std::string::npos);
    const auto commands = send("1", "查看指令").text_;
    EXPECT_NE(commands.find("还没有保存的指令"), std::string::npos);
    EXPECT_NE(commands.find("还没有自定义的说法"), std::string::npos);
    const auto unknown = send("1", "帮我订一张去北京的机票");
    EXPECT_NE(unknown.text_.find("暂不支持"), std::string::npos);
    const auto help_links = link_payloads(unknown.text_, "submit");
    EXPECT_NE(std::find(help_links.begin(), help_links.end(), "查看大模型"), help_links.end());
    EXPECT_TRUE(unknown.excluded);
}

TEST_F(KindsTest, ChatAddsMatchingRecordsOnlyWhenAsked) {
    send("2", "上个月12号我买了3个橙子，花费了9元钱。");
    send("2", "今天去公园散步");

    const auto answered = send("0", "我上个月买橙子花了多少钱？", /*use_info=*/true);
    // Only the oranges record matches the question, so the fold counts 1 although two are stored.
    // rfind from position 0 tests for a prefix.
    EXPECT_EQ(answered.text_.rfind("[fold:📒 参考了 1 条记录]", 0), 0u) << answered.text_;
    EXPECT_TRUE(answered.text_.ends_with("[/fold]\n\n" + model_.answer)) << answered.text_;
    ASSERT_EQ(relayed_contexts().size(), 1u);
    EXPECT_NE(relayed_contexts()[0].find("买了3个橙子"), std::string::npos);
    EXPECT_EQ(relayed_contexts()[0].find("公园"), std::string::npos);

    const auto without = send("0", "我上个月买橙子花了多少钱？", /*use_info=*/false);
    const auto unmatched = send("0", "和记录无关的天气问题", /*use_info=*/true);
    EXPECT_EQ(without.text_, model_.answer);
    EXPECT_EQ(unmatched.text_, model_.answer);
    // The first entry is compared with itself; what this checks is that there were three requests
    // and that the last two carried no records.
    EXPECT_EQ(relayed_contexts(), (std::vector<std::string>{relayed_contexts()[0], "", ""}));
}

}  // namespace
}  // namespace tovak::agents
