// The guardrail as the 指令 kind applies it: held chains, one-time confirm links that expire,
// turning it off only with a confirmation, and shell commands refused while it is on. The
// clock is the turn's own, so expiry is tested without waiting.
#include <gtest/gtest.h>

#include "agents/kinds.h"
#include "agents_test_support.h"
#include "commands/families/guardrail_family.h"
#include "commands/guardrail.h"
#include "commands_system_support.h"
#include "util/text.h"

namespace tovak::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::link_payloads;
using testing_support::read_text;
using testing_support::write_file;

// Fixture that feeds typed input through handle_command_turn and returns the shown reply. The
// registry, the held confirmations and the database live as long as one test, so a link handed out
// by one send can be followed by a later send.
class GuardrailTest : public ::testing::Test {
  protected:
    GuardrailTest() {
        registry_.add(make_system_family(actions_, home_.config()));
        registry_.add(make_guardrail_family());
    }

    std::string send(const std::string& input) {
        testing_support::FakeWriter out;
        ports::Turn turn;
        turn.mid = "m";
        turn.ctype = "1";
        turn.input = input;
        // The context is rebuilt for each turn from long-lived members and the current now_. A
        // test that moves now_ between two sends therefore ages the chains held in confirmations_.
        agents::KindContext ctx{services_, now_, home_.config_home(), registry_, confirmations_};
        agents::handle_command_turn(turn, out, ctx);
        return out.shown();
    }

    // The one confirm link of a reply.
    std::string confirm_link(const std::string& reply) {
        // A reply can carry submit links that confirm nothing, such as one that turns the
        // guardrail on, so links without a confirmation token are dropped first.
        const auto links = link_payloads(reply, "submit");
        std::vector<std::string> confirms;
        for (const auto& link : links) {
            if (confirmation_token(link)) confirms.push_back(link);
        }
        // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value. With no link at all the caller gets an empty string.
        EXPECT_EQ(confirms.size(), 1u) << reply;
        return confirms.empty() ? std::string() : confirms.front();
    }

    testing_support::SystemHome home_;
    // Shared with the system family, so a test can read the recorded calls after a chain has run.
    std::shared_ptr<testing_support::RecordingSystemActions> actions_ =
        std::make_shared<testing_support::RecordingSystemActions>();
    CommandRegistry registry_;
    Confirmations confirmations_;
    std::unique_ptr<storage::Database> db_ = testing_support::user_data_db();
    testing_support::FakeModel model_;
    testing_support::FakeProviders providers_;
    // Built from the database, model, providers and home above. Members are initialised in
    // declaration order, so this one has to stay below them.
    ports::AgentServices services_{*db_, model_, providers_, home_.root() / "data",
                                   ports::UserPlaces::at_home(home_.home())};
    std::chrono::system_clock::time_point now_ = std::chrono::system_clock::now();
};

TEST_F(GuardrailTest, ADeletionWaitsForItsLinkWhichWorksOnce) {
    write_file(home_.desktop() / "1.txt", "one");
    const std::string held = send("删除文件“桌面/1.txt”");
    EXPECT_NE(held.find(util::escape_markdown(
                  "把“桌面/1.txt”（" + (home_.desktop() / "1.txt").string() + "）移到回收站")),
              std::string::npos)
        << held;
    // The reply only describes the deletion; the file must still be in place while the link waits.
    EXPECT_EQ(read_text(home_.desktop() / "1.txt"), "one");
    const std::string link = confirm_link(held);
    // 128 random bits, written as hex.
    EXPECT_EQ(confirmation_token(link)->size(), 32u);
    // The token is the tail of the payload: its last 32 characters, each a hex digit worth 4 bits.
    EXPECT_TRUE(std::all_of(link.end() - 32, link.end(), [](char c) { return std::isxdigit(c); }));

    // Four minutes later the link still works, so this step has to stay shorter than
    // Confirmations::kLifetime.
    now_ += 4min;
    EXPECT_NE(send(link).find("已将“桌面/1.txt”移到回收站"), std::string::npos);
    EXPECT_EQ(read_text(home_.trash() / "files" / "1.txt"), "one");

    // Spent: a new file of the same name is left alone.
    write_file(home_.desktop() / "1.txt", "new one");
    EXPECT_NE(send(link).find("这个确认链接已经失效"), std::string::npos);
    EXPECT_EQ(read_text(home_.desktop() / "1.txt"), "new one");
    EXPECT_NE(send("确认执行#00000000000000000000000000000000").find("已经失效"),
              std::string::npos);
}

TEST_F(GuardrailTest, AnExpiredLinkDoesNothing) {
    write_file(home_.desktop() / "1.txt", "one");
    const std::string link = confirm_link(send("删除文件“桌面/1.txt”"));
    // The clock moves by exactly kLifetime from the moment of holding, so this pins the boundary:
    // a link of that age already counts as expired.
    now_ += Confirmations::kLifetime;
    EXPECT_NE(send(link).find("已经失效"), std::string::npos);
    EXPECT_EQ(read_text(home_.desktop() / "1.txt"), "one");
    // The trash folder is created by the first deletion, so its absence shows that nothing was
    // moved at all.
    EXPECT_FALSE(fs::exists(home_.trash()));
}

TEST_F(GuardrailTest, TheLinkRunsExactlyTheHeldChainAndEachLinkHasItsOwnChain) {
    write_file(home_.desktop() / "a.txt", "a");
    write_file(home_.desktop() / "b.png", "b");
    // Three steps in one chain: tidy the desktop, shut down in 30 minutes, take a screenshot. The
    // first two need confirming, and they hold back the screenshot too, which would run at once on
    // its own.
    const std::string organise = send("整理桌面，30分钟后自动关机，电脑截屏");
    EXPECT_NE(organise.find(" 2 个文件按类型移入分类文件夹"), std::string::npos) << organise;
    EXPECT_NE(organise.find("30分钟后关闭电脑"), std::string::npos) << organise;
    // Nothing of the chain ran, not even its harmless step.
    EXPECT_TRUE(actions_->calls.empty());
    EXPECT_TRUE(fs::exists(home_.desktop() / "a.txt"));

    // This file lies in the downloads folder, out of reach of the desktop tidying, so only its own
    // link can move it.
    write_file(home_.downloads() / "c.txt", "c");
    const std::string other = confirm_link(send("删除文件“下载/c.txt”"));
    // The older link is followed after a second chain was held, which shows that holding a new
    // chain does not replace an earlier one.
    const std::string done = send(confirm_link(organise));
    EXPECT_NE(done.find("已把 2 个文件移入分类文件夹"), std::string::npos) << done;
    // The two recorded calls are the shutdown and the screenshot, in chain order. Tidying moves
    // real files and is checked on disk instead.
    EXPECT_EQ(actions_->calls.size(), 2u);
    EXPECT_EQ(actions_->calls[0], "shutdown 30");
    EXPECT_TRUE(fs::exists(home_.desktop() / "文档" / "a.txt"));
    // The deletion is another chain behind another link.
    EXPECT_EQ(read_text(home_.downloads() / "c.txt"), "c");
    EXPECT_NE(send(other).find("已将“下载/c.txt”移到回收站"), std::string::npos);
    EXPECT_EQ(read_text(home_.trash() / "files" / "c.txt"), "c");
}

TEST_F(GuardrailTest, HarmlessChainsRunAtOnce) {
    EXPECT_NE(send("电脑截屏").find("已截屏"), std::string::npos);
    // The same words were held in the test above. Here the desktop is empty, so the step would
    // change nothing and there is nothing to confirm: the decision follows the effect, not the
    // command.
    EXPECT_NE(send("整理桌面").find("没有需要整理的文件"), std::string::npos);
    write_file(home_.desktop() / "1.txt", "one");
    EXPECT_NE(send("将“桌面/1.txt”重命名为“2.txt”").find("已将"), std::string::npos);
    EXPECT_EQ(read_text(home_.desktop() / "2.txt"), "one");
}

TEST_F(GuardrailTest, TurningItOffNeedsAConfirmationTurningItOnDoesNot) {
    // No test code has set the guardrail yet, so this fixes the default of a new database: on.
    EXPECT_TRUE(guardrail_enabled(*db_));
    const std::string held = send("关闭安全护栏");
    EXPECT_NE(held.find("关闭安全护栏：之后删除"), std::string::npos) << held;
    // Asking is not enough; the setting changes when the link is followed.
    EXPECT_TRUE(guardrail_enabled(*db_));
    EXPECT_NE(send(confirm_link(held)).find("安全护栏已关闭"), std::string::npos);
    EXPECT_FALSE(guardrail_enabled(*db_));

    // Off: deletions run at once.
    write_file(home_.desktop() / "1.txt", "one");
    EXPECT_NE(send("删除文件“桌面/1.txt”").find("移到回收站"), std::string::npos);
    EXPECT_EQ(read_text(home_.trash() / "files" / "1.txt"), "one");

    EXPECT_NE(send("开启安全护栏").find("安全护栏已开启"), std::string::npos);
    EXPECT_TRUE(guardrail_enabled(*db_));
    EXPECT_NE(send("查看安全护栏").find("安全护栏已开启"), std::string::npos);
}

TEST_F(GuardrailTest, ADeletionTheRunWouldRefuseIsRefusedAtOnceNotOfferedForConfirmation) {
    write_file(home_.home() / ".bashrc", "mine");
    // The first path starts in the desktop folder but climbs out of it to the .bashrc written
    // above; the second is absolute and outside the home. Both must be turned down in the first
    // reply, with no link and no request to confirm.
    for (const char* chain : {"删除文件“桌面/../.bashrc”", "删除文件“/etc/hostname”"}) {
        const std::string reply = send(chain);
        EXPECT_TRUE(link_payloads(reply, "submit").empty()) << chain << "\n" << reply;
        EXPECT_EQ(reply.find("请确认"), std::string::npos) << reply;
    }
    EXPECT_EQ(read_text(home_.home() / ".bashrc"), "mine");

    // The path rules alone decide: a file an earlier step makes is no reason to refuse.
    write_file(home_.desktop() / "a.txt", "a");
    // The second step renames b.txt, which does not exist until the first step has copied a.txt.
    // Checking for the file before the run would wrongly refuse this chain; the content "a" ends
    // up in c.txt.
    const std::string made = send("将“桌面/a.txt”复制为“b.txt”，将“桌面/b.txt”重命名为“c.txt”");
    EXPECT_NE(made.find("已将“桌面/b.txt”重命名为"), std::string::npos) << made;
    EXPECT_EQ(read_text(home_.desktop() / "c.txt"), "a");
}

TEST_F(GuardrailTest, TurningItOffSaysModelsAndWhatTheyReadCanThenRunCommands) {
    const std::string held = send("关闭安全护栏");
    EXPECT_NE(held.find("大模型，以及它读到的网页和文件里的文字，也就能在这台电脑上执行命令"),
              std::string::npos)
        << held;
    const std::string off = send(confirm_link(held));
    EXPECT_NE(off.find("大模型，以及它读到的网页和文件里的文字，现在也能在这台电脑上执行命令"),
              std::string::npos)
        << off;
}

TEST_F(GuardrailTest, ShellCommandsAreRefusedWhileOnWithTheWayToTurnItOff) {
    write_file(home_.desktop() / "a.txt", "a");
    // The shell step comes second on purpose: the whole chain is refused before its first step, so
    // a.txt is still on the desktop below.
    const std::string refused = send("整理桌面，命令行执行```touch made```");
    EXPECT_NE(refused.find("安全护栏已开启，不能执行命令行"), std::string::npos) << refused;
    // The two offers differ in kind: turning the guardrail off is an input link, while turning it
    // on is a submit link.
    EXPECT_EQ(link_payloads(refused, "input"), std::vector<std::string>{"关闭安全护栏"});
    EXPECT_EQ(link_payloads(refused, "submit"), std::vector<std::string>{"开启安全护栏"});
    EXPECT_TRUE(fs::exists(home_.desktop() / "a.txt"));
    EXPECT_FALSE(fs::exists(home_.home() / "made"));

    // Set directly in the database, which skips the confirmation that a typed command would need.
    ASSERT_TRUE(set_guardrail(*db_, false));
    const std::string ran = send("命令行执行```echo 你好 > made && cat made```");
    EXPECT_NE(ran.find("退出码 0"), std::string::npos) << ran;
    EXPECT_NE(ran.find("\n你好\n"), std::string::npos) << ran;
}

TEST(Confirmations, TokensAreFreshAndTheOldestGoesWhenTooManyWait) {
    Confirmations held;
    const auto now = std::chrono::system_clock::now();
    std::vector<std::string> tokens;
    // The bound is inclusive, so this holds one chain more than kMaxHeld. Each is held a second
    // after the one before, which makes number 0 the oldest, and its op carries its number for the
    // check at the end.
    for (std::size_t i = 0; i <= Confirmations::kMaxHeld; ++i) {
        auto token =
            held.hold({Step{"f", std::to_string(i), {}, {}}}, now + std::chrono::seconds(i));
        ASSERT_TRUE(token);
        tokens.push_back(*token);
    }
    EXPECT_NE(tokens[0], tokens[1]);
    // Only one second has passed since this chain was held, so it is missing because it was pushed
    // out, not because it expired.
    EXPECT_FALSE(held.redeem(tokens[0], now + 1s).has_value());
    auto last = held.redeem(tokens.back(), now + 1min);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->front().op, std::to_string(Confirmations::kMaxHeld));
}

}  // namespace
}  // namespace tovak::commands
