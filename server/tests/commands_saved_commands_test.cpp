/*
 * Drives saved commands and scheduled tasks through typed turns and checks the replies, the stored
 * state and what really ran. A probe family supplies steps with known effects and records each
 * write, so a test can tell a step that was described from one that was executed. Typed input goes
 * through the registry and the guardrail, and a chain with an effect waits until its link is sent
 * back as a new turn. Scheduled runs use the same registry and database through a task scheduler.
 * Both paths read the fixture's clock, so a test moves that clock and then calls run_due to make a
 * task due.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <nlohmann/json.hpp>

#include "agents/kinds.h"
#include "agents_test_support.h"
#include "commands/chain.h"
#include "commands/families/saved_commands_family.h"
#include "commands/guardrail.h"
#include "commands/runner.h"
#include "local_time_support.h"
#include "management/backup.h"
#include "util/text.h"

namespace tovak::commands {
namespace {

using testing_support::FakeWriter;
using testing_support::link_payloads;

using testing_support::local;

// Test-only steps: "回显“x”" hands x on, "回显上一步" shows what it was handed, "写入“x”"
// changes something (it must be confirmed) and records that it ran, "失败" fails.
class ProbeFamily final : public CommandFamily {
  public:
    explicit ProbeFamily(std::vector<std::string>& written) : written_(written) {}
    std::string_view name() const override { return "探针"; }
    std::string help() const override { return "- 回显“x”\n"; }
    ParsedStep parse(std::string_view text) const override {
        // The order matters: "回显上一步" also starts with "回显", so the longer word has to be tried
        // first or it would be read as an echo.
        for (std::string_view op : {"回显上一步", "回显", "写入", "失败"}) {
            if (!util::starts_with(text, op)) continue;
            // The family is left empty here, yet steps that come out of parse_chain carry "探针":
            // the registry fills it in.
            Step step{.family = {}, .op = std::string(op), .args = {}, .source = {}};
            if (auto arg = argument_after(text)) step.args["text"] = *arg;
            return step;
        }
        return std::nullopt;
    }
    // No value means there is nothing to confirm. Only "写入" returns a text, for example "写入b" for
    // 写入“b”, and that text is what confirmations and task listings quote.
    std::optional<std::string> effect(const Step& step, const FactContext&) const override {
        if (step.op != "写入") return std::nullopt;
        return "写入" + *step.arg("text");
    }
    tl::expected<StepResult, std::string> run(const Step& step, ChainState& state,
                                              CommandContext&) override {
        if (step.op == "失败") return tl::unexpected(std::string("故意失败"));
        // Reads the output without changing it, so after 回显“x” the reply is "上一步：x", and in a
        // chain where no step has set an output it is "上一步：无".
        if (step.op == "回显上一步") return StepResult{"上一步：" + state.output.value_or("无")};
        const std::string text = *step.arg("text");
        if (step.op == "写入") written_.push_back(text);
        // Both echo and write hand their text on, which makes the output of a whole saved command
        // visible to the step that follows it.
        state.output = text;
        return StepResult{step.op + "：" + text};
    }

  private:
    std::vector<std::string>& written_;
};

class SavedCommandsTest : public ::testing::Test {
  protected:
    // The services take the database by reference, so db_ has to be declared, and thereby
    // initialised, before services_.
    SavedCommandsTest()
        : db_(testing_support::user_data_db()),
          services_{*db_, model_, providers_, tmp_.path() / "data",
                    ports::UserPlaces::at_home(tmp_.path() / "home")} {
        registry_.add(std::make_unique<ProbeFamily>(written_));
        // The callback counts how often the family reports a change to the tasks, which lets a
        // test see that a held schedule has not been created yet.
        add_saved_commands(registry_, *db_, [this] { ++tasks_changed_; });
    }

    // One turn of the 指令 kind at `now_`.
    std::string send(const std::string& input) {
        ports::Turn turn;
        turn.mid = "m";
        turn.ctype = "1";
        turn.input = input;
        FakeWriter out;
        agents::KindContext ctx{services_, now_, tmp_.path() / "config", registry_, confirmations_};
        agents::handle_command_turn(turn, out, ctx);
        return out.text_;
    }

    // The guardrail holds anything with an effect until its confirm link is followed.
    std::string confirm(const std::string& held) {
        for (const auto& payload : testing_support::link_payloads(held, "submit")) {
            // rfind with position 0 is a prefix test. Other submit links in the reply are passed
            // over, and the confirm link is sent as an ordinary turn at the current now_.
            if (payload.rfind("确认执行#", 0) == 0) return send(payload);
        }
        ADD_FAILURE() << "no confirm link in: " << held;
        return {};
    }

    std::vector<Step> parse(const std::string& input) {
        // parse_chain answers on two levels: an empty optional means the input is no command at
        // all, and an error inside it means a command that is malformed. Both must hold before the
        // steps are unwrapped.
        auto steps = registry_.parse_chain(input);
        EXPECT_TRUE(steps && *steps) << input;
        return steps && *steps ? **steps : std::vector<Step>{};
    }

    Confirmations confirmations_;

    std::unique_ptr<scheduler::TaskScheduler> scheduler() {
        // The clock is a lambda that reads now_ on each call, so a test can create the scheduler
        // first and move the time afterwards. Its notices are kept as title followed by body.
        return std::make_unique<scheduler::TaskScheduler>(
            *db_, [this] { return now_; },
            make_task_runner(registry_, services_, tmp_.path() / "config"),
            [this](std::string title, std::string body) { notices_.push_back(title + body); });
    }

    testing_support::TempDir tmp_;
    std::unique_ptr<storage::Database> db_;
    testing_support::FakeModel model_;
    testing_support::FakeProviders providers_;
    ports::AgentServices services_;
    CommandRegistry registry_;
    // Each "写入" that really ran, in order, whether it was typed or scheduled.
    std::vector<std::string> written_;
    std::vector<std::string> notices_;
    int tasks_changed_ = 0;
    // Ten minutes before midnight at the end of a month, so "每天早上8点" and "明天上午10点" both fall on
    // 2026-02-01 and the expected dates cross a month boundary.
    scheduler::TimePoint now_ = local(2026, 1, 31, 23, 50);
};

// first_args lists the arguments to check on the first step; further arguments of that step are
// not compared.
struct ParseCase {
    std::string input;
    std::vector<std::string> ops;  // op of every step, "family/op"
    std::map<std::string, std::string> first_args;
};

class ReadSavedCommandSteps : public SavedCommandsTest,
                              public ::testing::WithParamInterface<ParseCase> {};

TEST_P(ReadSavedCommandSteps, GivesTheSteps) {
    // The bare name "简报" is a step only because a command of that name is saved, so it has to
    // exist before the input is parsed.
    ASSERT_TRUE(scheduler::TaskStore(*db_).save_command({"简报", "回显“a”"}, 0));
    const auto steps = parse(GetParam().input);
    std::vector<std::string> ops;
    for (const auto& step : steps) ops.push_back(step.family + "/" + step.op);
    EXPECT_EQ(ops, GetParam().ops);
    ASSERT_FALSE(steps.empty());
    for (const auto& [key, value] : GetParam().first_args) {
        ASSERT_NE(steps[0].arg(key), nullptr) << key;
        EXPECT_EQ(*steps[0].arg(key), value) << key;
    }
}

// A saved or scheduled chain swallows the commas after it: 每30分钟执行：回显“a”，写入“b” is one schedule
// step whose chain argument is the whole rest, not two steps. Curly and straight quotes and both
// colon forms are accepted, and commas inside a fenced block stay text.
INSTANTIATE_TEST_SUITE_P(
    Inputs, ReadSavedCommandSteps,
    ::testing::Values(
        // Everything after a save belongs to the saved chain.
        ParseCase{"保存指令“早报”：回显“a”，回显上一步",
                  {"指令与任务/save"},
                  {{"name", "早报"}, {"chain", "回显“a”，回显上一步"}}},
        ParseCase{"保存指令 \"早报\": 写入```a，b```",
                  {"指令与任务/save"},
                  {{"name", "早报"}, {"chain", "写入```a，b```"}}},
        ParseCase{"执行指令“简报”", {"指令与任务/run"}, {{"name", "简报"}}},
        // A saved name alone is a step, also inside a chain.
        ParseCase{"回显“x”，简报", {"探针/回显", "指令与任务/run"}, {{"text", "x"}}},
        ParseCase{"定时任务“每天早上8点”执行指令“简报”",
                  {"指令与任务/schedule"},
                  {{"when", "每天早上8点"}, {"chain", "执行指令“简报”"}}},
        ParseCase{"每30分钟执行：回显“a”，写入“b”",
                  {"指令与任务/schedule"},
                  {{"when", "每30分钟"}, {"chain", "回显“a”，写入“b”"}}},
        ParseCase{
            "明天上午10点执行指令“简报”", {"指令与任务/schedule"}, {{"when", "明天上午10点"}}},
        ParseCase{
            "重命名指令“简报”为“早报”", {"指令与任务/rename"}, {{"from", "简报"}, {"to", "早报"}}},
        ParseCase{"删除指令“简报”", {"指令与任务/delete"}, {{"name", "简报"}}},
        ParseCase{"暂停任务#12", {"指令与任务/pause_task"}, {{"id", "12"}}},
        ParseCase{"立即执行任务#3", {"指令与任务/run_task"}, {{"id", "3"}}},
        ParseCase{"查看任务", {"指令与任务/list_tasks"}, {}}));

// Each input is recognised as a command but cannot be used, so parse_chain must return an error
// and not an empty optional, which would mean it was no command. The expected text is escaped
// because the error is written as markdown.
TEST_F(SavedCommandsTest, MalformedStepsAreRefusedWithTheirForm) {
    const std::pair<std::string, std::string> cases[] = {
        {"保存指令“早报”", "保存指令“名称”：步骤1"},
        {"保存指令“早，报”：回显“a”", "不能有引号、逗号"},
        {"保存指令“”：回显“a”", "不能为空"},
        {"执行指令", "执行指令“名称”"},
        {"定时任务“每天”执行指令“简报”", "请写明几点"},
        {"定时任务“每天8点”", "定时任务“每天早上8点”执行指令“名称”"},
        {"暂停任务#x", "暂停任务#1"},
        {"重命名指令“a”", "重命名指令“旧名称”为“新名称”"}};
    for (const auto& [input, reply] : cases) {
        auto steps = registry_.parse_chain(input);
        ASSERT_TRUE(steps.has_value()) << input;
        ASSERT_FALSE(steps->has_value()) << input;
        EXPECT_NE(steps->error().find(util::escape_markdown(reply)), std::string::npos)
            << input << " → " << steps->error();
    }
    // Words that merely contain "执行" are no schedule.
    EXPECT_FALSE(registry_.parse_chain("立刻执行这个").has_value());
}

TEST_F(SavedCommandsTest, SaveListRunByNameRenameAndDelete) {
    EXPECT_NE(send("保存指令“早报”：回显“a”，回显上一步").find("已保存指令“早报”"),
              std::string::npos);
    const std::string listed = send("查看指令");
    EXPECT_NE(listed.find("**早报**"), std::string::npos);
    EXPECT_EQ(link_payloads(listed, "submit").front(), "执行指令“早报”");
    // The edit link holds the complete save command, so sending it with changed steps overwrites
    // the command under the same name.
    const auto edit = link_payloads(listed, "input");
    EXPECT_NE(std::find(edit.begin(), edit.end(), "保存指令“早报”：回显“a”，回显上一步"),
              edit.end());
    const auto popups = link_payloads(listed, "popup");
    ASSERT_GE(popups.size(), 2u);
    // The popup payload is a JSON array whose last two entries are the text before and after the
    // typed name.
    EXPECT_EQ(nlohmann::json::parse(popups[0]),
              nlohmann::json({"top", "single", "新名称", "重命名指令“早报”为“", "”"}));
    EXPECT_EQ(nlohmann::json::parse(popups[1])[3], "删除指令“早报”");

    for (const std::string run : {"早报", "执行指令“早报”"}) {
        const std::string reply = send(run);
        EXPECT_NE(reply.find("回显：a"), std::string::npos) << reply;
        EXPECT_NE(reply.find("上一步：a"), std::string::npos) << reply;
    }
    // Saving under an existing name replaces its steps and answers "已更新" instead of "已保存".
    EXPECT_NE(send("保存指令“早报”：回显“b”").find("已更新指令"), std::string::npos);
    EXPECT_NE(send("早报").find("回显：b"), std::string::npos);

    // The rename popup sends its prefix, the typed name and its suffix.
    EXPECT_NE(send("重命名指令“早报”为“晨报”").find("已将指令“早报”重命名为“晨报”"),
              std::string::npos);
    EXPECT_NE(send("晨报").find("回显：b"), std::string::npos);
    EXPECT_NE(send("执行指令“早报”").find("没有名为“早报”的指令"), std::string::npos);
    // A name that reads as another step could never be run by typing it.
    for (const std::string taken : {"查看任务", "回显上一步", "暂停任务#1"}) {
        EXPECT_NE(send("保存指令“" + taken + "”：回显“a”").find("会被当作其他指令"),
                  std::string::npos)
            << taken;
    }
    EXPECT_NE(send("删除指令“晨报”").find("已删除指令"), std::string::npos);
    EXPECT_NE(send("查看指令").find("还没有保存的指令"), std::string::npos);
}

TEST_F(SavedCommandsTest, AChainThatRanOffersToSaveItself) {
    const std::string reply = send("回显“x”，回显上一步");
    const auto popups = link_payloads(reply, "popup");
    ASSERT_EQ(popups.size(), 1u);
    const auto form = nlohmann::json::parse(popups[0]);
    ASSERT_EQ(form[1], "single");
    // What the popup sends for the typed name "复述".
    const std::string sent = form[3].get<std::string>() + "复述" + form[4].get<std::string>();
    // The offer carries the chain as it was typed, so prefix, name and suffix join into a complete
    // save command.
    EXPECT_EQ(sent, "保存指令“复述”：回显“x”，回显上一步");
    send(sent);
    EXPECT_NE(send("复述").find("上一步：x"), std::string::npos);

    // No offer after a failure, nor for managing commands.
    EXPECT_TRUE(link_payloads(send("回显“x”，失败"), "popup").empty());
    EXPECT_TRUE(link_payloads(send("复述"), "popup").empty());
}

TEST_F(SavedCommandsTest, NestedCommandsHandOnTheirResultAndRecursionIsRefused) {
    send("保存指令“内层”：回显“里面”");
    send("保存指令“外层”：执行指令“内层”，回显上一步");
    // The outer command runs the inner one and then shows the last output. "上一步：里面" proves that
    // the output crosses the border of the nested command.
    const std::string reply = send("外层");
    EXPECT_NE(reply.find("回显：里面"), std::string::npos) << reply;
    EXPECT_NE(reply.find("上一步：里面"), std::string::npos) << reply;

    EXPECT_NE(send("保存指令“自己”：执行指令“自己”").find("调用了自身"), std::string::npos);
    // An indirect loop: 外层 already runs 内层, so letting 内层 run 外层 would close the circle. It is
    // found when saving, and the message lists the path from the name being saved back to itself.
    const std::string loop = send("保存指令“内层”：执行指令“外层”");
    EXPECT_NE(loop.find("调用了自身：内层 → 外层 → 内层"), std::string::npos) << loop;
    // The refused save left the old chain.
    EXPECT_NE(send("内层").find("回显：里面"), std::string::npos);
    EXPECT_NE(send("保存指令“排程”：定时任务“每天8点”执行指令“内层”").find("不能保存或定时执行"),
              std::string::npos);
}

TEST_F(SavedCommandsTest, AHeldRunOfASavedCommandRefusesWhenTheCommandChangedBeforeTheClick) {
    send("保存指令“存档”：回显“a”，写入“日志”");
    const std::string held = send("执行指令“存档”");
    // The confirmation shows the steps as they will run.
    EXPECT_NE(held.find("它的步骤是“回显“a”，写入“日志””"), std::string::npos) << held;
    // The command changes while the link to its old steps is still waiting. Following that link
    // must run neither the old steps nor the new ones.
    send("保存指令“存档”：写入“别的”");
    const std::string clicked = confirm(held);
    EXPECT_NE(clicked.find("在确认之后被修改过，没有执行"), std::string::npos) << clicked;
    EXPECT_TRUE(written_.empty());

    // Unchanged, the click runs it.
    EXPECT_NE(confirm(send("执行指令“存档”")).find("写入：别的"), std::string::npos);
    EXPECT_EQ(written_, std::vector<std::string>{"别的"});
}

TEST_F(SavedCommandsTest, RunningOrSchedulingASavedChainShowsWhatItWillChange) {
    send("保存指令“存档”：回显“a”，写入“日志”");
    send("保存指令“外层”：执行指令“存档”");
    // Asks each step's family for its effect without running anything, and leaves out steps that
    // have none.
    const auto effects = [this](const std::string& input) {
        std::vector<std::string> out;
        for (const Step& step : parse(input)) {
            const desktop::UserFolders folders{tmp_.path() / "home", tmp_.path() / "config"};
            const FactContext facts{folders, *db_};
            if (auto effect = registry_.family(step.family)->effect(step, facts))
                out.push_back(*effect);
        }
        return out;
    };
    // The effect is collected through two levels: 外层 runs 存档, whose echo adds nothing and whose
    // write gives "写入日志".
    EXPECT_EQ(effects("外层"), std::vector<std::string>{
                                   "执行指令“外层”，它的步骤是“执行指令“存档””，将会：写入日志"});
    // A schedule is one step, so it gives one text. Its effects are joined in order: "写入日志"
    // through the nested commands, then "写入b" from the chain itself.
    EXPECT_EQ(effects("每天早上8点执行：执行指令“外层”，写入“b”"),
              std::vector<std::string>{
                  "定时任务“每天早上8点”执行“执行指令“外层”，写入“b””，每次都会：写入日志；写入b"});
    EXPECT_TRUE(effects("回显“x”").empty());
    EXPECT_TRUE(written_.empty());
}

TEST_F(SavedCommandsTest, ScheduledRunsFollowTheScheduleAndTheConfirmation) {
    send("保存指令“存档”：写入“a”");
    const std::string held = send("每天早上8点执行指令“存档”");
    EXPECT_NE(held.find("每次都会：写入a"), std::string::npos) << held;
    // A held schedule is not a task yet, so no change is reported until the link is followed.
    EXPECT_EQ(tasks_changed_, 0);
    const std::string created = confirm(held);
    EXPECT_NE(created.find("下次执行：**2026-02-01 08:00（周日）**"), std::string::npos) << created;
    EXPECT_NE(created.find("每次执行都会：写入a"), std::string::npos) << created;
    EXPECT_EQ(tasks_changed_, 1);

    auto runner = scheduler();
    // Exactly the due time; a task is due at that moment and not only after it.
    now_ = local(2026, 2, 1, 8, 0);
    EXPECT_EQ(runner->run_due(), 1);
    EXPECT_EQ(written_, std::vector<std::string>{"a"});
    const std::string listed = send("查看任务");
    EXPECT_NE(listed.find("每天 08:00"), std::string::npos) << listed;
    EXPECT_NE(listed.find("下次执行：2026-02-02 08:00（周一）"), std::string::npos) << listed;
    EXPECT_NE(listed.find("上次执行：2026-02-01 08:00（周日） ✅成功"), std::string::npos) << listed;

    // The saved command now does more than was confirmed: the run is refused and reported.
    send("保存指令“存档”：写入“a”，写入“b”");
    now_ = local(2026, 2, 2, 8, 0);
    // The refused run still counts as one handled task, so the unchanged written_ is what shows
    // that no step ran, not even the "a" that had been confirmed.
    EXPECT_EQ(runner->run_due(), 1);
    EXPECT_EQ(written_, std::vector<std::string>{"a"});
    // The successful run of the day before sent no notice, so the single one here belongs to the
    // refusal.
    ASSERT_EQ(notices_.size(), 1u);
    EXPECT_NE(notices_[0].find("发送“恢复任务#1”确认后才会再执行"), std::string::npos)
        << notices_[0];
    EXPECT_NE(send("查看任务").find("❌失败"), std::string::npos);

    // As the refusal says: resuming shows what the task does now, and once that is confirmed the
    // task runs again.
    const std::string asked = send("恢复任务#1");
    EXPECT_NE(asked.find("写入b"), std::string::npos) << asked;
    confirm(asked);
    now_ = local(2026, 2, 3, 8, 0);
    EXPECT_EQ(runner->run_due(), 1);
    // One "a" from the first day, nothing from the refused second day, then "a" and "b" from the
    // third.
    EXPECT_EQ(written_, (std::vector<std::string>{"a", "a", "b"}));
}

TEST_F(SavedCommandsTest, AOneTimeTaskThatRanOffersNoPause) {
    confirm(send("明天上午10点执行：写入“once”"));
    // Fetches the list anew on each call, so the same count can be compared before and after the
    // run.
    auto pause_links = [&] {
        const auto links = link_payloads(send("查看任务"), "submit");
        return std::count(links.begin(), links.end(), "暂停任务#1");
    };
    EXPECT_EQ(pause_links(), 1);
    auto runner = scheduler();
    now_ = local(2026, 2, 1, 10, 0);
    EXPECT_EQ(runner->run_due(), 1);
    EXPECT_EQ(written_, std::vector<std::string>{"once"});
    const std::string listed = send("查看任务");
    EXPECT_NE(listed.find("下次执行：不再执行"), std::string::npos) << listed;
    EXPECT_EQ(pause_links(), 0);
}

TEST_F(SavedCommandsTest, PauseResumeRunNowAndDeleteFromTheList) {
    const std::string created = confirm(send("每30分钟执行：写入“x”"));
    EXPECT_NE(created.find("已创建定时任务#1"), std::string::npos) << created;
    const auto links = link_payloads(send("查看任务"), "submit");
    EXPECT_NE(std::find(links.begin(), links.end(), "执行任务#1"), links.end());
    EXPECT_NE(std::find(links.begin(), links.end(), "暂停任务#1"), links.end());

    EXPECT_NE(send("暂停任务#1").find("已暂停任务#1"), std::string::npos);
    EXPECT_NE(send("查看任务").find("已暂停"), std::string::npos);
    auto runner = scheduler();
    // From 23:50 to 02:50. Six half-hour slots have gone by, but a paused task is never due.
    now_ += std::chrono::hours(3);
    EXPECT_EQ(runner->run_due(), 0);

    // Resuming counts from now: the runs missed while paused are not made up.
    const std::string resumed = send("恢复任务#1");
    EXPECT_NE(resumed.find("下次执行：**2026-02-01 03:20（周日）**"), std::string::npos) << resumed;
    // It is still 02:50 and the next run is at 03:20, so nothing is due until the clock moves
    // another 30 minutes.
    EXPECT_EQ(runner->run_due(), 0);
    now_ += std::chrono::minutes(30);
    EXPECT_EQ(runner->run_due(), 1);

    const std::string ran = send("执行任务#1");
    EXPECT_NE(ran.find("写入：x"), std::string::npos) << ran;
    EXPECT_EQ(written_, (std::vector<std::string>{"x", "x"}));
    // The scheduled run and the one typed by hand are both recorded.
    EXPECT_EQ(scheduler::TaskStore(*db_).runs_after(0, 10)->size(), 2u);

    const auto deletes = link_payloads(send("查看任务"), "popup");
    ASSERT_EQ(deletes.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(deletes[0])[3], "删除任务#1");
    EXPECT_NE(send("删除任务#1").find("已删除任务#1"), std::string::npos);
    EXPECT_NE(send("查看任务").find("暂无任务"), std::string::npos);
    EXPECT_NE(send("暂停任务#1").find("没有任务#1"), std::string::npos);
}

// A backup is data: what the user confirmed for a task, and whether it was running, stay behind.
TEST_F(SavedCommandsTest, TasksRestoredFromABackupWaitPausedUntilConfirmedAgain) {
    send("保存指令“存档”：写入“a”");
    confirm(send("每天早上8点执行指令“存档”"));
    send("每30分钟执行：回显“b”");
    // The file as export writes it holds the confirmation and the next run time: it is what a
    // crafted backup would hold too.
    const std::string file = management::export_backup(*db_).value();
    // The tasks are removed first so that what follows comes from the file. They return under
    // their old numbers, which the commands below rely on.
    ASSERT_TRUE(scheduler::TaskStore(*db_).clear());
    ASSERT_TRUE(management::import_backup(*db_, file));

    auto runner = scheduler();
    // A week later both schedules have long passed their next run, so 0 shows that both tasks came
    // back paused.
    now_ += std::chrono::hours(24 * 7);
    EXPECT_EQ(runner->run_due(), 0);
    const std::string listed = send("查看任务");
    EXPECT_NE(listed.find("已暂停，恢复时需要确认它要做的事"), std::string::npos) << listed;
    EXPECT_NE(listed.find("已暂停\n"), std::string::npos) << listed;  // the harmless one

    // Running or resuming it asks first, naming what it does; nothing ran meanwhile.
    const std::string run_now = send("执行任务#1");
    // The number sign is escaped because the confirmation text is markdown.
    EXPECT_NE(run_now.find("立即执行任务\\#1：写入a"), std::string::npos) << run_now;
    const std::string held = send("恢复任务#1");
    EXPECT_NE(held.find("恢复任务\\#1，之后每次执行都会：写入a"), std::string::npos) << held;
    EXPECT_TRUE(written_.empty());

    // The click confirms what was shown: a saved command changed since is refused.
    send("保存指令“存档”：写入“a”，写入“b”");
    EXPECT_NE(confirm(held).find("和确认时不同"), std::string::npos);
    EXPECT_TRUE(scheduler::TaskStore(*db_).task(1).value()->paused);
    // Puts the original steps back, so the next confirmation covers "写入a" again.
    send("保存指令“存档”：写入“a”");

    EXPECT_NE(confirm(send("恢复任务#1")).find("已恢复任务#1"), std::string::npos);
    EXPECT_NE(send("恢复任务#2").find("已恢复任务#2"), std::string::npos);  // nothing to confirm
    // Resumed at 23:50 on 7 February, the daily task is due now. The half-hourly one has missed
    // many slots since 00:20 but runs once, so run_due gives 2.
    now_ = local(2026, 2, 8, 8, 0);
    EXPECT_EQ(runner->run_due(), 2);
    EXPECT_EQ(written_, std::vector<std::string>{"a"});
    // Confirmed once, it runs now without asking again.
    EXPECT_NE(send("执行任务#1").find("写入：a"), std::string::npos);

    // With the guardrail off the user's own resume is taken as it is, as a typed schedule is.
    ASSERT_TRUE(management::import_backup(*db_, file));
    ASSERT_TRUE(set_guardrail(*db_, false));
    EXPECT_NE(send("恢复任务#1").find("已恢复任务#1"), std::string::npos);
    // Resuming without a link still stores the effects with the task, just as a confirmed resume
    // would.
    EXPECT_EQ(scheduler::TaskStore(*db_).task(1).value()->confirmed_effects, "写入a");
}

TEST_F(SavedCommandsTest, TheNoticeSummarisesRunsSinceTheLastOne) {
    send("每30分钟执行：失败");
    auto runner = scheduler();
    now_ += std::chrono::minutes(30);
    runner->run_due();
    std::int64_t last = 0;
    // The second argument says after which run to start, and last receives the end of what was
    // reported. Passing it back in finds no newer run, so there is no second notice.
    const auto notice = task_runs_notice(*db_, 0, last);
    ASSERT_TRUE(notice.has_value());
    EXPECT_NE(notice->find("执行了 1 次，成功 0 次，失败 1 次"), std::string::npos) << *notice;
    EXPECT_NE(notice->find("故意失败"), std::string::npos) << *notice;
    EXPECT_FALSE(task_runs_notice(*db_, last, last).has_value());
}

}  // namespace
}  // namespace tovak::commands
