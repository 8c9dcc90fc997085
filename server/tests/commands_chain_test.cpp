/*
 * Turns lines of chat text into command steps and runs them, checking both halves. Splitting at
 * commas and reading quoted arguments are tried first on plain strings. A fixture then registers a
 * small family defined here next to the file search family, parses chains through the registry and
 * runs them with fake services. The tests compare the parsed steps, the reply text and the
 * family's own log of what ran.
 */
#include <gtest/gtest.h>

#include "agents_test_support.h"
#include "commands/chain.h"
#include "commands/families/file_search_family.h"
#include "commands/registry.h"
#include "commands/runner.h"
#include "util/text.h"

namespace tovak::commands {
namespace {

using Strings = std::vector<std::string>;

struct SplitCase {
    std::string input;
    Strings steps;
};

class SplitChain : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitChain, SeparatorsInsideArgumentsDoNotSplit) {
    EXPECT_EQ(split_chain(GetParam().input), GetParam().steps);
}

// ASCII and full-width commas both separate steps, but not inside curly quotes, straight quotes or
// triple backticks. Pieces are trimmed and empty ones dropped, so "，， 查看任务 ，" gives one step.
INSTANTIATE_TEST_SUITE_P(
    Inputs, SplitChain,
    ::testing::Values(
        SplitCase{"访问“京东”，点击“搜索”按钮", {"访问“京东”", "点击“搜索”按钮"}},
        SplitCase{"生成语音,语音内容为“您好，欢迎”", {"生成语音", "语音内容为“您好，欢迎”"}},
        SplitCase{"加密```a,b，c```,加密密钥为```k```", {"加密```a,b，c```", "加密密钥为```k```"}},
        SplitCase{"打开\"微信,QQ\"，关闭页面", {"打开\"微信,QQ\"", "关闭页面"}},
        SplitCase{"，， 查看任务 ，", {"查看任务"}},
        // An unclosed argument keeps the rest of the input in its step.
        SplitCase{"询问大模型“你好，在吗", {"询问大模型“你好，在吗"}},
        SplitCase{"解密```x\ny```", {"解密```x\ny```"}}));

TEST(StepArguments, AllQuotingFormsInOrder) {
    // Curly quotes inside a fence are plain text: the third argument is a“b”, not b.
    EXPECT_EQ(step_arguments("将“桌面/1.txt”复制为\"2.txt\"，密钥```a“b”```"),
              (Strings{"桌面/1.txt", "2.txt", "a“b”"}));
    EXPECT_EQ(step_words("将“桌面/1.txt”重命名为“2.txt”"), "将重命名为");
    // The offset counts bytes, 24 here in UTF-8. It lies behind “搜索”, so the search finds the
    // second argument.
    EXPECT_EQ(argument_after("在“搜索”输入框内输入“零食”", std::string("在“搜索”输入框").size()),
              "零食");
    EXPECT_FALSE(argument_after("关闭页面").has_value());
}

// A family that knows "回显“x”" and a continuation "再加“y”", to show how chains are read.
class EchoFamily final : public CommandFamily {
  public:
    std::string_view name() const override { return "回显"; }
    std::string help() const override { return "- 回显“文字”\n"; }
    // Three outcomes: nullopt leaves the text to others, an error claims it as malformed, and a
    // step accepts it. Family and source stay empty here, yet are filled in once parse_chain
    // returns.
    ParsedStep parse(std::string_view text) const override {
        if (!util::starts_with(text, "回显")) return std::nullopt;
        auto arg = argument_after(text);
        if (!arg) return tl::unexpected(std::string("请把文字写在引号中"));
        return Step{.family = {}, .op = "echo", .args = {{"text", *arg}}, .source = {}};
    }
    // Changes the previous step in place instead of making a new one; the empty expected means the
    // text was accepted.
    Continuation continue_step(Step& previous, std::string_view text) const override {
        if (!util::starts_with(text, "再加")) return std::nullopt;
        auto arg = argument_after(text);
        if (!arg) return tl::unexpected(std::string("再加什么？"));
        previous.args["text"] += *arg;
        return tl::expected<void, std::string>{};
    }
    tl::expected<StepResult, std::string> run(const Step& step, ChainState& state,
                                              CommandContext&) override {
        // Fails before the log and the output are touched, so a failed step leaves no trace in
        // either.
        if (*step.arg("text") == "坏") return tl::unexpected(std::string("不能回显“坏”"));
        // Logged before state.output is overwritten, so the entry shows the result of the step
        // before.
        ran.push_back(*step.arg("text") + " after " + state.output.value_or("nothing"));
        state.output = *step.arg("text");
        return StepResult{*step.arg("text")};
    }
    Strings ran;
};

class Registry : public ::testing::Test {
  protected:
    Registry() {
        auto echo = std::make_unique<EchoFamily>();
        // The pointer is taken before the move; afterwards the registry owns the family and echo_
        // only observes it.
        echo_ = echo.get();
        registry_.add(std::move(echo));
        registry_.add(make_file_search_family());
    }
    // Runs `input` and returns the reply.
    std::string run(std::string_view input) {
        testing_support::FakeWriter out;
        ports::AgentServices services{*db_, model_, providers_, {}, {}};
        CommandContext ctx{services, out, std::chrono::system_clock::now(), {}};
        auto steps = registry_.parse_chain(input);
        EXPECT_TRUE(steps && *steps);
        if (steps && *steps) run_steps(registry_, **steps, ctx);
        return out.text_;
    }

    CommandRegistry registry_;
    EchoFamily* echo_ = nullptr;
    std::unique_ptr<storage::Database> db_ = testing_support::user_data_db();
    testing_support::FakeModel model_;
    testing_support::FakeProviders providers_;
};

TEST_F(Registry, StepsContinuationsAndFamiliesAreReadInOrder) {
    auto steps =
        registry_.parse_chain("回显“a”，再加“b”，搜索后缀为“.txt”的文件，文件小于10KB，回显“c”");
    ASSERT_TRUE(steps && *steps);
    const auto& read = **steps;
    // Five comma pieces make three steps, because “再加” and the size condition each join the step
    // before them.
    ASSERT_EQ(read.size(), 3u);
    EXPECT_EQ(read[0].family, "回显");
    EXPECT_EQ(*read[0].arg("text"), "ab");
    EXPECT_EQ(read[0].source, "回显“a”，再加“b”");
    EXPECT_EQ(read[1].family, "文件搜索");
    EXPECT_EQ(read[1].source, "搜索后缀为“.txt”的文件，文件小于10KB");
    EXPECT_EQ(*read[2].arg("text"), "c");
}

TEST_F(Registry, NotACommandMalformedStepsAndStrangersAreTold) {
    EXPECT_FALSE(registry_.parse_chain("今天天气怎么样").has_value());
    EXPECT_FALSE(registry_.parse_chain("").has_value());

    auto malformed = registry_.parse_chain("回显“a”，再加");
    ASSERT_TRUE(malformed.has_value());
    EXPECT_EQ(malformed->error(), "再加什么？");

    // The first step is recognized, so the unknown second one is an error rather than "not a
    // command".
    auto stranger = registry_.parse_chain("回显“a”，飞到月球");
    ASSERT_TRUE(stranger.has_value());
    ASSERT_FALSE(*stranger);
    EXPECT_NE(stranger->error().find("第2步“飞到月球”"), std::string::npos) << stranger->error();

    auto bad_condition = registry_.parse_chain("搜索后缀为“.txt”的文件，文件小于很多");
    ASSERT_TRUE(bad_condition && !*bad_condition);
    EXPECT_NE(bad_condition->error().find("无法理解的搜索条件"), std::string::npos);
}

TEST_F(Registry, EachStepSeesThePreviousResultAndTheFirstFailureEndsTheChain) {
    EXPECT_EQ(run("回显“a”，回显“b”"), "a\n\nb");
    EXPECT_EQ(echo_->ran, (Strings{"a after nothing", "b after a"}));

    echo_->ran.clear();
    // The log starts again with "nothing": output does not carry over from one run to the next.
    EXPECT_EQ(run("回显“a”，回显“坏”，回显“c”"), "a\n\n❌第2步“回显“坏””失败：不能回显“坏”");
    EXPECT_EQ(echo_->ran, (Strings{"a after nothing"}));
    EXPECT_EQ(run("回显“坏”"), "❌“回显“坏””失败：不能回显“坏”");
}

TEST_F(Registry, HelpListsEveryFamily) {
    const std::string help = registry_.help();
    EXPECT_NE(help.find("**回显**"), std::string::npos);
    EXPECT_NE(help.find("**文件搜索**"), std::string::npos);
    EXPECT_LT(help.find("**回显**"), help.find("**文件搜索**"));
}

}  // namespace
}  // namespace tovak::commands
