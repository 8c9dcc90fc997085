// An Agent run that works the web: the model is offered the 网页操作 family as a tool, drives a
// real headless Chromium against the local test site with a chain of the palette's steps, reads
// the page's text back as the tool result, and answers. Started from the Ai-Agent header's debug
// sample, so its fold carries the pretty-printed arguments and the whole result; and the browser
// is gone, reaped, with its private profile once the run's owner lets it go.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agents/agent_run.h"
#include "agents/kinds.h"
#include "agents_test_support.h"
#include "commands/families/external_services_family.h"
#include "commands/families/file_search_family.h"
#include "commands/families/guardrail_family.h"
#include "commands/families/system_family.h"
#include "commands/families/tools_family.h"
#include "commands/families/web_family.h"
#include "commands/guardrail.h"
#include "commands_web_support.h"
#include "providers/openai_client.h"
#include "providers/provider_store.h"
#include "storage/settings.h"
#include "support/test_web_site.h"
#include "support/tool_provider.h"
#include "util/text.h"

namespace tovak::agents {
namespace {

namespace fs = std::filesystem;
using testing::TestWebSite;
using testing::ToolProvider;
using testing_support::eventually;
using testing_support::process_gone;
using testing_support::processes_in_group;
using testing_support::TempDir;
using json = nlohmann::json;

// The Ai-Agent header's debug-mode sample, as the page sends it.
constexpr const char* kDebugSample =
    "调试模式执行Agent任务“查询网络信息，获取最近几天的热点AI资讯，帮我汇总摘要，附带原文链接。"
    "帮我筛选出其中1-2篇偏AI技术应用方面的最有价值的资讯，并针对性谈谈应用发展前景，"
    "可适当扩展一下思路”";

bool contains(const std::string& text, std::string_view part) {
    return text.find(part) != std::string::npos;
}

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The name under which a request offers the family's tool ("commands_N"); empty if not offered.
std::string tool_for_family(const json& request, std::string_view family) {
    const std::string marker = "执行「" + std::string(family) + "」类的指令";
    for (const auto& tool : request.value("tools", json::array())) {
        if (tool["function"]["description"].get<std::string>().starts_with(marker))
            return tool["function"]["name"];
    }
    return {};
}

class AgentWebTest : public ::testing::Test {
  protected:
    AgentWebTest()
        : host_(std::make_shared<browser::BrowserHost>(
              testing_support::test_host_options(browser_temporary()))),
          db_(testing_support::user_data_db()),
          settings_(*db_),
          store_(*db_, settings_),
          client_(store_),
          services_{*db_, client_, providers_, tmp_.path() / "data",
                    ports::UserPlaces::at_home(home())} {
        EXPECT_TRUE(settings_.init().has_value());
        EXPECT_TRUE(store_.init().has_value());
        const auto applied = store_.apply(json{
            {"baseurl", provider_.base_url()},
            {"apikey", "sk-agent"},
            {"textmodel", "tool-model"}}.dump());
        EXPECT_FALSE(applied.reply["apis"].empty()) << applied.reply.dump();
        fs::create_directories(home() / ".config");
        // The server's families, with the web steps on this test's own headless browser.
        registry_.add(commands::make_external_services_family());
        commands::WebSettings web;
        web.host = host_;
        web.search_url = "https://search.example/?q=%s";
        registry_.add(commands::make_web_family(std::move(web)));
        registry_.add(commands::make_system_family(services_.places));
        registry_.add(commands::make_tools_family());
        registry_.add(commands::make_file_search_family());
        registry_.add(commands::make_guardrail_family());
    }

    fs::path home() const { return tmp_.path() / "home"; }
    fs::path browser_temporary() const {
        fs::create_directories(tmp_.path() / "browser");
        return tmp_.path() / "browser";
    }

    // A turn of the Ai-Agent kind through its handler, as the chat engine hands it over.
    std::string agent_turn(const std::string& input) {
        testing_support::FakeWriter out;
        KindContext ctx{services_,
                        std::chrono::system_clock::now(),
                        home() / ".config",
                        registry_,
                        confirmations_,
                        &paused_,
                        {}};
        ports::Turn turn;
        turn.input = input;
        turn.ctype = "4";
        handle_agent_turn(turn, out, ctx);
        return out.shown();
    }

    TempDir tmp_;
    TestWebSite site_;
    ToolProvider provider_;
    std::shared_ptr<browser::BrowserHost> host_;
    std::unique_ptr<storage::Database> db_;
    storage::Settings settings_;
    providers::ProviderStore store_;
    providers::OpenAiClient client_;
    testing_support::FakeProviders providers_;
    ports::AgentServices services_;
    commands::CommandRegistry registry_;
    commands::Confirmations confirmations_;
    PausedRuns paused_;
};

TEST_F(AgentWebTest, TheDebugSampleReadsTheTestSiteThroughTheWebToolAndAnswers) {
    const std::string chain = "访问“" + site_.url("/news") +
                              "”，在“搜索资讯”输入框内输入“AI”，点击“筛选”，"
                              "获取“//ul[@id='news']”节点的内容";
    std::string offered;  // the web family's tool, as the first request named it
    provider_.set_script([&](const json& request, int number) -> ToolProvider::Answer {
        if (number == 1) {
            offered = tool_for_family(request, commands::kWebFamily);
            if (offered.empty()) return {"没有网页操作工具。", {}};
            return {"先打开资讯页筛选AI相关的内容。", {{offered, {{"command", chain}}}}};
        }
        // Answers from what the tool returned, so a step that did nothing shows in the answer.
        const std::string page = testing::tool_result(request, "call_1").value_or("（无结果）");
        return {"热点AI资讯汇总：\n\n" + page +
                    "\n\n最有价值的是AI质检落地工厂：漏检率下降九成，制造业质检会最先普及。",
                {}};
    });

    const std::string reply = agent_turn(kDebugSample);
    ASSERT_EQ(provider_.requests().size(), 2u) << reply;
    ASSERT_FALSE(offered.empty()) << "the web family is not offered as a tool";

    // The model was given the task inside the quotes, and the web tool among its tools.
    const json first = provider_.requests()[0];
    EXPECT_TRUE(contains(first["messages"].dump(), "获取最近几天的热点AI资讯"));
    EXPECT_FALSE(contains(first["messages"].dump(), "调试模式执行Agent任务"));

    // What the model got back: every step of the chain, with the narrowed list.
    const std::string result = testing::tool_result(provider_.requests()[1], "call_1").value_or("");
    EXPECT_TRUE(contains(result, "🍀已打开 **科技快讯**")) << result;
    EXPECT_TRUE(contains(result, "按占位提示找到")) << result;
    EXPECT_TRUE(contains(result, "已点击“筛选”")) << result;
    EXPECT_TRUE(contains(result, "AI质检在工厂流水线落地")) << result;
    EXPECT_TRUE(contains(result, "基层诊所用AI辅助读片")) << result;
    // As text, not as the reply's Markdown: the links and the XPath are usable as they stand.
    EXPECT_TRUE(contains(result, "原文：https://news.example/ai-factory")) << result;
    EXPECT_TRUE(contains(result, "“//ul[@id='news']”节点的内容")) << result;
    EXPECT_FALSE(contains(result, "新款手机发布"))
        << "typing and clicking had no effect: " << result;
    EXPECT_FALSE(result.starts_with("失败")) << result;
    EXPECT_FALSE(contains(result, "❌")) << result;

    // One debug fold holding the pretty-printed arguments and the whole result, then the answer.
    EXPECT_EQ(count(reply, "[fold:🔧 "), 1u) << reply;
    EXPECT_EQ(count(reply, "[/fold]"), 1u) << reply;
    EXPECT_TRUE(contains(reply, "[fold:🔧 第1步 ✅ 网页操作：")) << reply;
    EXPECT_TRUE(contains(reply, "**调用** `" + offered + "`（网页操作）")) << reply;
    EXPECT_TRUE(contains(reply, "```json\n" + json{{"command", chain}}.dump(2) + "\n```")) << reply;
    const std::size_t fold_end = reply.find("[/fold]");
    ASSERT_NE(fold_end, std::string::npos);
    const std::string fold = reply.substr(0, fold_end);
    for (const char* line :
         {"AI质检在工厂流水线落地", "基层诊所用AI辅助读片", "原文：https://news.example/ai-clinic"})
        EXPECT_TRUE(contains(fold, line)) << line << "\n" << reply;
    EXPECT_LT(reply.find("先打开资讯页"), reply.find("[fold:🔧 "))
        << "the text beside calls stands before the step it led to\n"
        << reply;
    EXPECT_TRUE(
        reply.ends_with("最有价值的是AI质检落地工厂：漏检率下降九成，制造业质检会最先普及。"))
        << reply;
    EXPECT_TRUE(contains(reply.substr(fold_end), "热点AI资讯汇总")) << reply;

    // The browser ran for the run and ends with its owner: process reaped, helpers gone, the
    // private profile removed.
    const std::optional<pid_t> pid = host_->pid();
    ASSERT_TRUE(pid.has_value()) << "no browser ran";
    EXPECT_GT(processes_in_group(*pid), 0);
    EXPECT_FALSE(fs::is_empty(browser_temporary()));
    registry_ = commands::CommandRegistry{};
    host_.reset();
    EXPECT_TRUE(process_gone(*pid)) << "the browser was not reaped";
    EXPECT_TRUE(eventually([&] { return processes_in_group(*pid) == 0; }));
    EXPECT_TRUE(fs::is_empty(browser_temporary()));
}

TEST(StepResultText, EscapesComeOffOutsideCodeAndNothingElseChanges) {
    // Whatever a step escaped reads as it was, backslashes of its own included.
    for (const std::string text :
         {"https://news.example/ai-factory?a=1&b=[2]", "//ul[@id='news']", "C:\\new\\-x",
          "**粗** _斜_ `码` <b> #1 +2 -3 !4 |5 ~6 $7 {8} (9)", "\\\\-", "行尾\\"}) {
        EXPECT_EQ(util::unescape_markdown(util::escape_markdown(text)), text) << text;
    }
    struct Case {
        std::string markdown;
        std::string text;
    };
    const Case cases[] = {
        {"🍀已打开 **测试** a\\-b", "🍀已打开 **测试** a-b"},
        {"`a\\-b` c\\-d", "`a\\-b` c-d"},
        {"``x ` \\-`` \\-", "``x ` \\-`` -"},
        {"```\n\\[x\\]\n```\n\\[y\\]", "```\n\\[x\\]\n```\n[y]"},
        {"`没有结尾 \\-", "`没有结尾 -"},
        {"\\q \\中 \\", "\\q \\中 \\"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(util::unescape_markdown(c.markdown), c.text) << c.markdown;
}

}  // namespace
}  // namespace tovak::agents
