/*
 * Saves a chain of steps under a name, runs it by that name or from another chain, and schedules
 * chains as tasks. Text is parsed into steps, and the effects of a chain are worked out by opening
 * up the saved commands it runs. A task carries the effects the user confirmed, and its run is
 * refused when the chain would now do something outside them. A confirmation fixes what it showed
 * in the held step, and running compares against that. The scheduler comes in through a task
 * runner that applies the same check as a run by hand.
 */
#include "commands/families/saved_commands_family.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "commands/chain.h"
#include "commands/guardrail.h"
#include "commands/runner.h"
#include "commands/trust_policy.h"
#include "util/log.h"
#include "util/text.h"

namespace tovak::commands {

namespace {

using util::action_link;
using util::ellipsize;
using util::escape_markdown;
using util::starts_with;
using util::trim;

constexpr std::size_t kMaxNameChars = 30;
// The number of saved commands that may be open inside each other: with 8 open, a ninth is
// refused. The cycle check alone would not limit the depth of a long line of different commands.
constexpr std::size_t kMaxNesting = 8;
// Caps the runs listed in a notice; the totals in its heading are counted before the cut.
constexpr int kNoticeRuns = 30;

// Ops of this family.
constexpr std::string_view kSave = "save";
constexpr std::string_view kRun = "run";
constexpr std::string_view kRename = "rename";
constexpr std::string_view kDelete = "delete";
constexpr std::string_view kSchedule = "schedule";
// What a confirmation showed of a saved command to run, fixed in the held step.
constexpr std::string_view kPinned = "pinned";
// What a held resume or run of a task showed it would do.
constexpr std::string_view kShownEffects = "shown_effects";
constexpr std::string_view kListTasks = "list_tasks";
constexpr std::string_view kRunTask = "run_task";
constexpr std::string_view kPauseTask = "pause_task";
constexpr std::string_view kResumeTask = "resume_task";
constexpr std::string_view kDeleteTask = "delete_task";

std::string in_quotes(std::string_view text) { return "“" + std::string(text) + "”"; }

// Cuts first and escapes afterwards, so the limit counts the characters of the text itself and the
// cut cannot fall inside an escape.
std::string shown(std::string_view text, std::size_t max_chars = 80) {
    return escape_markdown(ellipsize(text, max_chars));
}

// The argument right at the start of `text` (“…” or "…") and the text after it.
std::optional<std::pair<std::string, std::string_view>> leading_argument(std::string_view text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    // The closing mark must belong to the same pair as the opening one, and the first such mark
    // ends the argument. “a”：b gives the argument a and the rest ：b. The rest is a view into the
    // caller's text and must not outlive it.
    for (auto [open, close] : {std::pair<std::string_view, std::string_view>{"“", "”"},
                               std::pair<std::string_view, std::string_view>{"\"", "\""}}) {
        if (!starts_with(text, open)) continue;
        const auto end = text.find(close, open.size());
        // An argument that is opened but never closed counts as no argument, which callers turn
        // into a usage error.
        if (end == std::string_view::npos) return std::nullopt;
        return std::pair{std::string(text.substr(open.size(), end - open.size())),
                         text.substr(end + close.size())};
    }
    return std::nullopt;
}

// The text after a leading "：" or ":" — a chain that follows.
std::optional<std::string_view> after_colon(std::string_view text) {
    // Just blanks may stand before the colon. In ":a：b" the full-width colon is found first but
    // has text before it, so the second round takes ":" and returns "a：b".
    for (std::string_view colon : {std::string_view("："), std::string_view(":")}) {
        const auto at = text.find(colon);
        if (at != std::string_view::npos && trim(text.substr(0, at)).empty())
            return text.substr(at + colon.size());
    }
    return std::nullopt;
}

// Returns the trimmed name, so callers must store the result and not the text they passed in.
tl::expected<std::string, std::string> valid_name(std::string name) {
    name = trim(name);
    if (name.empty()) return tl::unexpected(std::string("指令名称不能为空"));
    if (util::char_count(name) > kMaxNameChars)
        return tl::unexpected("指令名称最多" + std::to_string(kMaxNameChars) + "个字");
    for (std::string_view bad : {"“", "”", "\"", "，", ",", "\n", "`"}) {
        // Quotes would end the name early where it is written inside a step, and commas separate
        // steps. A line break separates the names of running commands in the chain state, so it
        // must not occur inside one.
        if (name.find(bad) != std::string::npos)
            return tl::unexpected(std::string("指令名称中不能有引号、逗号或换行"));
    }
    return name;
}

// Reads "#12" or "12" as 12: the digits give 1, then 1 * 10 + 2. Signs, inner blanks and a second
// "#" are refused.
std::optional<std::int64_t> task_number(std::string_view text) {
    std::string rest = trim(text);
    if (starts_with(rest, "#")) rest.erase(0, 1);
    // Fifteen digits stay far below the limit of a 64-bit integer, so the sum below cannot
    // overflow.
    if (rest.empty() || rest.size() > 15) return std::nullopt;
    std::int64_t id = 0;
    for (char c : rest) {
        if (c < '0' || c > '9') return std::nullopt;
        id = id * 10 + (c - '0');
    }
    return id;
}

// Family and source stay empty here. Code further down reads both, but from steps that came back
// from the registry's chain parser.
Step make_step(std::string_view op, std::map<std::string, std::string, std::less<>> args = {}) {
    return Step{.family = {}, .op = std::string(op), .args = std::move(args), .source = {}};
}

std::string usage_error(std::string_view form) {
    return "格式不对，应为：" + escape_markdown(form);
}

// "保存指令“名称”：步骤1，步骤2"
ParsedStep parse_save(std::string_view text) {
    std::string_view rest;
    // The two verbs differ in their third character, so neither can be mistaken for the start of
    // the other.
    for (std::string_view verb : {"保存为指令", "保存指令"}) {
        if (starts_with(text, verb)) {
            rest = text.substr(verb.size());
            break;
        }
    }
    // Without a name there is no text to look for a colon in, so both failures end in the same
    // usage error.
    auto named = leading_argument(rest);
    auto chain = named ? after_colon(named->second) : std::nullopt;
    if (!named || !chain) return tl::unexpected(usage_error("保存指令“名称”：步骤1，步骤2"));
    auto name = valid_name(named->first);
    if (!name) return tl::unexpected(name.error());
    // The chain may still be empty here, because later steps are added to it by continue_step.
    // Saving refuses it if it is empty by then.
    return make_step(kSave, {{"name", *name}, {"chain", trim(*chain)}});
}

// The chain a schedule runs: "执行指令“名称”" or "执行：步骤…" or "：步骤…".
std::optional<std::string> scheduled_chain(std::string_view rest) {
    std::string text = trim(rest);
    std::string_view view = text;
    // The command form is written out again with “ and ”, whichever quotes were typed. Text after
    // the closing quote makes the form invalid.
    if (starts_with(view, "执行指令")) {
        auto named = leading_argument(view.substr(std::string_view("执行指令").size()));
        if (!named || !trim(named->second).empty()) return std::nullopt;
        return "执行指令" + in_quotes(trim(named->first));
    }
    // The verb is optional, as after a quoted time the chain may follow the colon directly. The
    // result is returned as its own string because the views point into the local copy.
    if (starts_with(view, "执行")) view.remove_prefix(std::string_view("执行").size());
    auto chain = after_colon(view);
    if (!chain) return std::nullopt;
    return trim(*chain);
}

constexpr std::string_view kScheduleForm =
    "定时任务“每天早上8点”执行指令“名称”，或 每30分钟执行：步骤1，步骤2";

// "定时任务“每天早上8点”执行指令“名称”", "定时任务“明天10点”执行：…", "每30分钟执行：…".
ParsedStep parse_schedule_step(std::string_view text) {
    std::string when;
    std::optional<std::string> chain;
    // Both verbs have the same length in bytes, so one size serves to skip either of them.
    if (starts_with(text, "定时任务") || starts_with(text, "定时执行")) {
        auto named = leading_argument(text.substr(std::string_view("定时任务").size()));
        if (!named) return tl::unexpected(usage_error(kScheduleForm));
        when = named->first;
        chain = scheduled_chain(named->second);
        if (!chain) return tl::unexpected(usage_error(kScheduleForm));
    } else {
        // "<时间>执行…": only when the words before "执行" read as a time.
        const auto at = text.find("执行");
        // For "每30分钟执行：搜索" the word is found at byte 11, so the time is "每30分钟" and the rest
        // "执行：搜索". Text that begins with the word has no time and is left to other readers.
        if (at == std::string_view::npos || at == 0) return std::nullopt;
        when = std::string(text.substr(0, at));
        // A quote before the word means that it stands in or behind an argument of some other
        // step, so the text is not taken as a time.
        if (when.find("“") != std::string::npos || when.find('"') != std::string::npos)
            return std::nullopt;
        // Gives nullopt and not an error, since ordinary text of another family may contain the
        // word as well.
        if (!scheduler::parse_schedule(when, std::chrono::system_clock::now())) return std::nullopt;
        chain = scheduled_chain(text.substr(at));
        // From here on the words did read as a time, so a bad chain is reported to the user and
        // not passed on.
        if (!chain) return tl::unexpected(usage_error(kScheduleForm));
    }
    // Relative times are read again when the step runs; here only the form is checked.
    if (auto read = scheduler::parse_schedule(when, std::chrono::system_clock::now()); !read) {
        // A time that has passed is let through, because its form is right and the step decides
        // again with the clock of its own run. Other errors mean that the words are no time.
        if (!starts_with(read.error(), "❌这个时间已经过去了")) return tl::unexpected(read.error());
    }
    return make_step(kSchedule, {{"when", trim(when)}, {"chain", *chain}});
}

// Gives nullopt when no verb fits, but an error when a verb fits and the number is bad, so
// "暂停任务abc" is answered with the right form and not tried as something else.
ParsedStep parse_task_action(std::string_view text) {
    static const std::pair<std::string_view, std::string_view> kActions[] = {
        {"立即执行任务", kRunTask},
        {"执行任务", kRunTask},
        {"暂停任务", kPauseTask},
        {"恢复任务", kResumeTask},
        {"删除任务", kDeleteTask}};
    for (const auto& [verb, op] : kActions) {
        if (!starts_with(text, verb)) continue;
        auto id = task_number(text.substr(verb.size()));
        if (!id) return tl::unexpected(usage_error(std::string(verb) + "#1"));
        // The number is written out afresh, so "#007" is stored as "7" and running the step can
        // convert it without another check.
        return make_step(op, {{"id", std::to_string(*id)}});
    }
    return std::nullopt;
}

// Every step of a chain the user may save or schedule: running saved commands is fine, managing
// them or tasks is not (a saved command that schedules itself would multiply).
tl::expected<void, std::string> only_runnable_steps(const std::vector<Step>& steps) {
    // Looks at the steps of this chain alone. Saved commands it runs went through the same test
    // when they were saved.
    for (const Step& step : steps) {
        if (step.family == kSavedCommandsFamily && step.op != kRun) {
            return tl::unexpected("步骤“" + shown(step.source, 40) +
                                  "”管理指令或任务，不能保存或定时执行");
        }
    }
    return {};
}

// The separator is added once the output has text, so empty items at the front leave none behind.
std::string join(const std::vector<std::string>& items, std::string_view sep) {
    std::string out;
    for (const auto& item : items) {
        if (!out.empty()) out += sep;
        out += item;
    }
    return out;
}

// Its methods fall into three groups: parsing text into steps, telling what a step or chain would
// do, and running it. The second group feeds both the confirmations and the checks made just
// before a run, so the two must keep producing identical effect texts; a difference in wording
// counts as a new effect.
class SavedCommandsFamily final : public CommandFamily {
  public:
    SavedCommandsFamily(storage::Database& db, const CommandRegistry& registry,
                        std::function<void()> tasks_changed)
        : db_(db), registry_(registry), tasks_changed_(std::move(tasks_changed)) {}

    std::string_view name() const override { return kSavedCommandsFamily; }

    // The examples in these links are texts that parse accepts, so a change to the accepted forms
    // has to be made here too.
    std::string help() const override {
        return "- " +
               action_link("💾保存指令", "input", "保存指令“每日简报”：搜索“桌面”目录下的文件") +
               action_link("▶执行指令", "input", "执行指令“每日简报”") +
               action_link("⚡查看指令", "submit", "查看指令") +
               " 把一串步骤保存为指令；直接发送指令名称也会执行它，指令也可以作为其他步骤的一步\n"
               "- " +
               action_link("📅定时任务", "input", "定时任务“每天早上8点”执行指令“每日简报”") +
               action_link("⏱间隔执行", "input", "每30分钟执行：搜索最近1小时创建的文件") +
               action_link("📅查看任务", "submit", "查看任务") +
               " 定时执行指令或步骤，窗口关闭后也会按时执行。时间可以这样写：\n\n" +
               scheduler::schedule_forms_help();
    }

    // Tries fixed verbs first, then task actions, then schedules, and last the names of saved
    // commands. An error counts as an answer and ends the search; nullopt leaves the text to
    // others.
    ParsedStep parse(std::string_view text) const override {
        if (text == "查看任务" || text == "任务列表") return make_step(kListTasks);
        if (starts_with(text, "保存指令") || starts_with(text, "保存为指令"))
            return parse_save(text);
        if (starts_with(text, "执行指令")) {
            auto named = leading_argument(text.substr(std::string_view("执行指令").size()));
            if (!named || !trim(named->second).empty())
                return tl::unexpected(usage_error("执行指令“名称”"));
            // An empty name passes the quote test above and is refused by named_run.
            return named_run(trim(named->first));
        }
        if (starts_with(text, "重命名指令")) {
            auto from = leading_argument(text.substr(std::string_view("重命名指令").size()));
            std::string_view rest = from ? from->second : std::string_view();
            // The word between the two names is optional, so two quoted names in a row are
            // accepted as well.
            if (starts_with(rest, "为")) rest.remove_prefix(std::string_view("为").size());
            auto to = leading_argument(rest);
            if (!from || !to || !trim(to->second).empty())
                return tl::unexpected(usage_error("重命名指令“旧名称”为“新名称”"));
            // Just the new name is held to the naming rules; the old one merely has to match what
            // is stored.
            auto name = valid_name(to->first);
            if (!name) return tl::unexpected(name.error());
            return make_step(kRename, {{"from", trim(from->first)}, {"to", *name}});
        }
        if (starts_with(text, "删除指令")) {
            auto named = leading_argument(text.substr(std::string_view("删除指令").size()));
            if (!named || !trim(named->second).empty())
                return tl::unexpected(usage_error("删除指令“名称”"));
            return make_step(kDelete, {{"name", trim(named->first)}});
        }
        // Comes before the schedules, because "立即执行任务#1" also contains the word that a schedule
        // without quotes is recognised by.
        if (auto action = parse_task_action(text)) return action;
        if (auto scheduled = parse_schedule_step(text)) return scheduled;
        // A saved command's name alone runs it.
        if (auto saved = scheduler::TaskStore(db_).command(trim(text)); saved && *saved)
            return make_step(kRun, {{"name", (*saved)->name}});
        // A failed lookup of the name ends here too, so a database error makes the text
        // unrecognised and is not reported.
        return std::nullopt;
    }

    // Everything after a save or a schedule belongs to the chain it saves or schedules.
    Continuation continue_step(Step& previous, std::string_view text) const override {
        // Steps after any other operation of this family stand on their own and are parsed afresh.
        if (previous.op != kSave && previous.op != kSchedule) return std::nullopt;
        std::string& chain = previous.args["chain"];
        // Puts back the comma that separated the steps: the chain "步骤1" followed by "步骤2" becomes
        // "步骤1，步骤2". An empty chain takes the text without a comma.
        chain += chain.empty() ? std::string(text) : "，" + std::string(text);
        return tl::expected<void, std::string>{};
    }

    // Gives the text a confirmation shows for this step, or nullopt when there is nothing to
    // confirm. It may read arguments without testing them because parse sets them for the
    // operation concerned.
    std::optional<std::string> effect(const Step& step, const FactContext& facts) const override {
        if (step.op == kResumeTask || step.op == kRunTask) {
            // Just the effects not yet confirmed for the task are named, so a task whose effects
            // are all confirmed gives no text here.
            const auto unconfirmed = task_unconfirmed_effects(step, facts);
            if (unconfirmed.empty()) return std::nullopt;
            const std::string effects = join(unconfirmed, "；");
            if (step.op == kRunTask) return "立即执行任务#" + *step.arg("id") + "：" + effects;
            return "恢复任务#" + *step.arg("id") + "，之后每次执行都会：" + effects;
        }
        if (step.op != kRun && step.op != kSchedule) return std::nullopt;
        // Starts empty because nothing is open yet; the recursion adds and removes names as it
        // goes down and comes back.
        std::vector<std::string> names;
        auto effects = step.op == kRun ? saved_effects(*step.arg("name"), names, facts)
                                       : chain_effects(*step.arg("chain"), names, facts);
        // A chain that cannot be read fails when it runs, before it changes anything.
        if (!effects || effects->empty()) return std::nullopt;
        if (step.op == kRun) {
            // Read again for its text, since saved_effects returns the effects alone. If this read
            // fails the steps are shown as empty while the effects still appear.
            auto saved = scheduler::TaskStore(db_).command(*step.arg("name"));
            const std::string chain = saved && *saved ? (*saved)->chain : std::string();
            return "执行指令" + in_quotes(*step.arg("name")) + "，它的步骤是“" + chain +
                   "”，将会：" + join(*effects, "；");
        }
        return "定时任务" + in_quotes(*step.arg("when")) + "执行“" + trim(*step.arg("chain")) +
               "”，每次都会：" + join(*effects, "；");
    }

    // Saving or scheduling from inside a run is something the model must have had confirmed.
    StepFacts facts(const Step& step, const FactContext&) const override {
        // These texts describe a change that the step makes to stored commands or tasks; the
        // effects of the chain itself are described by effect.
        StepFacts facts;
        if (step.op == kSave)
            facts.quiet_change =
                "保存指令" + in_quotes(*step.arg("name")) + "：“" + *step.arg("chain") + "”";
        if (step.op == kSchedule)
            facts.quiet_change =
                "创建定时任务" + in_quotes(*step.arg("when")) + "：“" + *step.arg("chain") + "”";
        return facts;
    }

    // A held "执行指令" runs the saved command as the confirmation showed it, or not at all; a
    // held resume or run of a task confirms what its confirmation showed, nothing else.
    void pin(Step& step, const FactContext& facts) const override {
        // The argument is set even when there is nothing to confirm. Its presence marks the step
        // as held, and an empty value means that nothing was shown.
        if (step.op == kResumeTask || step.op == kRunTask)
            step.args[std::string(kShownEffects)] =
                join(task_unconfirmed_effects(step, facts), "\n");
        if (step.op != kRun) return;
        std::vector<std::string> names;
        // Stores the full expansion and not just the name, so an edit to a command several levels
        // down is noticed as well.
        step.args[std::string(kPinned)] = expanded_chain(*step.arg("name"), names);
    }

    // Sends the step to the method for its operation. Operations without a task number are handled
    // before the number is read.
    tl::expected<StepResult, std::string> run(const Step& step, ChainState& state,
                                              CommandContext& ctx) override {
        if (step.op == kSave) return save(step, ctx);
        if (step.op == kRun) return run_saved(step, state, ctx);
        if (step.op == kRename) return rename(*step.arg("from"), *step.arg("to"));
        if (step.op == kDelete) return remove(*step.arg("name"));
        if (step.op == kSchedule) return schedule(step, ctx);
        const desktop::UserFolders folders = ctx.folders();
        const FactContext facts{folders, db_};
        // Listing has no "id" argument, so it must return before the conversion below.
        if (step.op == kListTasks) return StepResult{task_list(facts)};
        // Cannot fail on a step made by parse_task_action, which stored the number from its own
        // digits.
        const std::int64_t id = std::stoll(*step.arg("id"));
        // Worked out before the operation starts, so running and resuming get the same idea of
        // what was confirmed.
        const std::vector<std::string> shown_effects = confirmed_in_step(step, facts);
        if (step.op == kRunTask) return run_task_now(id, shown_effects, state, ctx);
        if (step.op == kPauseTask) return pause(id, true, {}, ctx);
        if (step.op == kResumeTask) return pause(id, false, shown_effects, ctx);
        if (step.op == kDeleteTask) return remove_task(id);
        return tl::unexpected(std::string("未知的操作"));
    }

    // The steps of a chain text, read with the whole registry.
    tl::expected<std::vector<Step>, std::string> read_chain(std::string_view chain) const {
        // There are two levels of failure: no value means that the text was not understood, and a
        // value holding an error means that a step was recognised but is wrong. Both become errors
        // here.
        auto steps = registry_.parse_chain(chain);
        if (!steps) return tl::unexpected("无法理解步骤“" + shown(chain, 60) + "”");
        if (!*steps) return tl::unexpected(steps->error());
        return std::move(**steps);
    }

    // The effects of every step, saved commands opened up; `names` holds the saved commands
    // being opened, to refuse a command that runs itself.
    tl::expected<std::vector<std::string>, std::string> chain_effects(
        std::string_view chain, std::vector<std::string>& names, const FactContext& facts) const {
        auto steps = read_chain(chain);
        if (!steps) return tl::unexpected(steps.error());
        return steps_effects(*steps, names, facts);
    }

    // Takes steps that are already parsed, so callers that need them for another test do not read
    // the chain twice.
    tl::expected<std::vector<std::string>, std::string> steps_effects(
        const std::vector<Step>& steps, std::vector<std::string>& names,
        const FactContext& facts) const {
        std::vector<std::string> out;
        // Carried from step to step, so the review of a step can depend on those before it. A
        // saved command opened below is reviewed with a new one of its own.
        TrustState trust;
        const PolicyScope scope{Author::User, true, facts};
        for (std::size_t i = 0; i < steps.size(); ++i) {
            const Step& step = steps[i];
            if (step.family == kSavedCommandsFamily && step.op == kRun) {
                // An error in a nested command fails the whole chain, since a partial list of
                // effects would let a step go unconfirmed.
                auto nested = saved_effects(*step.arg("name"), names, facts);
                if (!nested) return nested;
                out.insert(out.end(), nested->begin(), nested->end());
                continue;
            }
            auto review = review_step(registry_, steps, i, scope, trust);
            out.insert(out.end(), review.effects.begin(), review.effects.end());
        }
        return out;
    }

    // Opens one saved command and calls chain_effects for its steps, which may come back here for
    // commands nested inside it.
    tl::expected<std::vector<std::string>, std::string> saved_effects(
        const std::string& name, std::vector<std::string>& names, const FactContext& facts) const {
        auto saved = opened_command(name, names);
        if (!saved) return tl::unexpected(saved.error());
        // The name is on the list just while its own chain is examined. The same command may
        // therefore run twice in a row, but not inside itself.
        names.push_back(name);
        auto effects = chain_effects(saved->chain, names, facts);
        names.pop_back();
        return effects;
    }

    // The saved command by name, refused when it would run itself or nest too deep.
    tl::expected<scheduler::SavedCommand, std::string> opened_command(
        const std::string& name, const std::vector<std::string>& names) const {
        // With a running b and b running a, the list holds a and b when a is asked for again, and
        // the message reads "a → b → a".
        if (std::find(names.begin(), names.end(), name) != names.end()) {
            return tl::unexpected("指令" + in_quotes(escape_markdown(name)) + "调用了自身：" +
                                  escape_markdown(join(names, " → ")) + " → " +
                                  escape_markdown(name));
        }
        // Comes after the cycle test, so a command that calls itself is reported as such and not
        // as nested too deep.
        if (names.size() >= kMaxNesting)
            return tl::unexpected("指令嵌套超过" + std::to_string(kMaxNesting) + "层");
        auto saved = scheduler::TaskStore(db_).command(name);
        if (!saved) return tl::unexpected(saved.error());
        if (!*saved)
            return tl::unexpected("没有名为" + in_quotes(escape_markdown(name)) + "的指令");
        return **saved;
    }

    // The command's chain with every saved command it runs written out, as it would run now.
    std::string expanded_chain(const std::string& name, std::vector<std::string>& names) const {
        // The text serves to compare two moments and is not parsed again. If a has the step x and
        // runs b, whose step is y, the result is "a{x\nb{y\n}\n}", so a change at either level
        // shows.
        auto saved = opened_command(name, names);
        // The error becomes part of the text, so a nested command that was deleted after the
        // confirmation also makes the two texts differ.
        if (!saved) return "!" + saved.error();
        auto steps = read_chain(saved->chain);
        // A chain that cannot be read is compared by its raw text.
        if (!steps) return saved->chain;
        std::string out = name + "{";
        names.push_back(name);
        for (const Step& step : *steps) {
            const bool nested = step.family == kSavedCommandsFamily && step.op == kRun;
            out += (nested ? expanded_chain(*step.arg("name"), names) : step.source) + "\n";
        }
        names.pop_back();
        return out + "}";
    }

  private:
    // What a task would do that the user has not confirmed for it (a task restored from a
    // backup, or one whose saved command changed).
    tl::expected<std::vector<std::string>, std::string> unconfirmed_effects(
        const scheduler::ScheduledTask& task, const FactContext& facts) const {
        std::vector<std::string> names;
        // An unreadable chain is returned as an error and not as an empty list, which would mean
        // that everything is confirmed.
        auto effects = chain_effects(task.chain, names, facts);
        if (!effects) return effects;
        const auto confirmed = util::split(task.confirmed_effects, "\n");
        std::vector<std::string> out;
        for (std::string& effect : *effects) {
            // With A confirmed and a chain that does A, B and B, the result is B once. The
            // comparison is by exact text.
            if (std::find(confirmed.begin(), confirmed.end(), effect) == confirmed.end() &&
                std::find(out.begin(), out.end(), effect) == out.end())
                out.push_back(std::move(effect));
        }
        return out;
    }

    // Resuming or running a task the user has not confirmed in full asks first.
    std::vector<std::string> task_unconfirmed_effects(const Step& step,
                                                      const FactContext& facts) const {
        const auto id = task_number(*step.arg("id"));
        auto task =
            id ? scheduler::TaskStore(db_).task(*id) : std::optional<scheduler::ScheduledTask>{};
        if (!task || !*task) return {};  // answered when the step runs
        auto unconfirmed = unconfirmed_effects(**task, facts);
        // An error in the chain shows nothing to confirm. Running or resuming works out the
        // effects again and fails with that error before any step runs.
        return unconfirmed ? *unconfirmed : std::vector<std::string>{};
    }

    // What the user confirmed for a task by this step: what its held confirmation showed; with
    // the guardrail off, what the task does now, as a typed schedule is taken; else nothing.
    std::vector<std::string> confirmed_in_step(const Step& step, const FactContext& facts) const {
        // The presence of the argument decides, not its content, so a held step never falls
        // through to the guardrail setting below.
        if (const std::string* shown_effects = step.arg(kShownEffects)) {
            // Nothing was shown, so nothing is confirmed, and an effect that has turned up since
            // then will be refused.
            if (shown_effects->empty()) return {};
            return util::split(*shown_effects, "\n");
        }
        // With the guardrail on and no held confirmation, nothing counts as confirmed, and the
        // step is refused if something is outstanding.
        if (guardrail_enabled(db_)) return {};
        return task_unconfirmed_effects(step, facts);
    }

    // The task with what was shown in its confirmation added to what it may do; refused when it
    // would now do something else besides.
    tl::expected<scheduler::ScheduledTask, std::string> with_shown_effects(
        scheduler::ScheduledTask task, const std::vector<std::string>& shown_effects,
        const FactContext& facts) const {
        // Worked out again at this moment, since the saved commands may have changed between the
        // confirmation and the run.
        auto unconfirmed = unconfirmed_effects(task, facts);
        if (!unconfirmed) return tl::unexpected(unconfirmed.error());
        for (const std::string& effect : *unconfirmed) {
            if (std::find(shown_effects.begin(), shown_effects.end(), effect) ==
                shown_effects.end()) {
                return tl::unexpected("任务#" + std::to_string(task.id) +
                                      "要执行的操作和确认时不同，什么也没有执行：" +
                                      escape_markdown(effect));
            }
        }
        // Works on a copy of the task; storing it is up to the caller. With A confirmed and B
        // shown, the text becomes "A\nB", and if the task would also do C it was refused above.
        for (const std::string& effect : shown_effects) {
            task.confirmed_effects += (task.confirmed_effects.empty() ? "" : "\n") + effect;
        }
        return task;
    }

    // A name is typed alone to run it, so it must not read as any other step.
    tl::expected<void, std::string> name_is_free(const std::string& name) const {
        // Text that no reader takes is free to use as a name.
        auto steps = registry_.parse_chain(name);
        if (!steps) return {};
        // This lets an existing command be saved again: its name already reads as one step that
        // runs it. "查看任务" reads as the task list and is refused, as is a name that begins like
        // another step but has a wrong form.
        if (*steps && (*steps)->size() == 1 && (*steps)->front().family == kSavedCommandsFamily &&
            (*steps)->front().op == kRun) {
            return {};
        }
        return tl::unexpected("名称" + in_quotes(shown(name)) + "会被当作其他指令，请换一个名称");
    }

    ParsedStep named_run(const std::string& name) const {
        if (name.empty()) return tl::unexpected(usage_error("执行指令“名称”"));
        return make_step(kRun, {{"name", name}});
    }

    // Every check comes before the write, so a refused save leaves an earlier command of that name
    // as it was.
    tl::expected<StepResult, std::string> save(const Step& step, CommandContext& ctx) {
        const std::string& name = *step.arg("name");
        const std::string chain = trim(*step.arg("chain"));
        if (chain.empty()) return tl::unexpected(usage_error("保存指令“名称”：步骤1，步骤2"));
        if (auto free = name_is_free(name); !free) return tl::unexpected(free.error());
        auto steps = read_chain(chain);
        if (!steps) return tl::unexpected(steps.error());
        if (auto runnable = only_runnable_steps(*steps); !runnable)
            return tl::unexpected(runnable.error());
        // The command's own name counts as open from the start, so a chain that runs itself,
        // directly or through another command, is refused. Otherwise the lookup would find the old
        // version of the command, or none.
        std::vector<std::string> names{name};
        const desktop::UserFolders folders = ctx.folders();
        // The effects are not used here; what matters is that they can be worked out. A chain that
        // runs a command not yet saved fails, so inner commands have to be saved first.
        if (auto effects = steps_effects(*steps, names, {folders, db_}); !effects)
            return tl::unexpected(effects.error());
        auto saved =
            scheduler::TaskStore(db_).save_command({name, chain}, scheduler::to_millis(ctx.now));
        if (!saved) return tl::unexpected(saved.error());
        // Here true means that an existing command was replaced, the opposite of what
        // RobotStore::save returns.
        return StepResult{
            "✅ " + std::string(*saved ? "已更新指令" : "已保存指令") + in_quotes(shown(name)) +
            "\n\n步骤：" + shown(chain, 300) + "\n\n" +
            action_link("▶执行", "submit", "执行指令" + in_quotes(name)) +
            action_link("📅定时执行", "input", "定时任务“每天早上8点”执行指令" + in_quotes(name)) +
            action_link("⚡查看指令", "submit", "查看指令") + "\n"};
    }

    // Runs the steps in the chain state of the caller and writes into the same reply. The checks
    // come before the heading, so a refused command leaves no output of its own.
    tl::expected<StepResult, std::string> run_saved(const Step& step, ChainState& state,
                                                    CommandContext& ctx) {
        const std::string& name = *step.arg("name");
        // Present just on a step that was held for confirmation; a command run directly has
        // nothing to compare with.
        if (const std::string* pinned = step.arg(kPinned)) {
            std::vector<std::string> none;
            // Starts from an empty list as pin does, even inside another command, because both
            // texts must be built the same way to be comparable.
            if (expanded_chain(name, none) != *pinned) {
                return tl::unexpected("指令" + in_quotes(shown(name)) +
                                      "在确认之后被修改过，没有执行。如仍需执行，请重新发送。");
            }
        }
        // The names of the saved commands running in this chain, innermost last.
        std::string& running = state.options[std::string(kSavedCommandsFamily)];
        std::vector<std::string> names =
            running.empty() ? std::vector<std::string>{} : util::split(running, "\n");
        // The names already running go into the check, so a command that would come back to one of
        // them is refused before its first step.
        std::vector<std::string> probe = names;
        const desktop::UserFolders folders = ctx.folders();
        if (auto effects = saved_effects(name, probe, {folders, db_}); !effects)
            return tl::unexpected(effects.error());
        auto saved = scheduler::TaskStore(db_).command(name);
        if (!saved || !*saved)
            return tl::unexpected("没有名为" + in_quotes(shown(name)) + "的指令");
        auto steps = read_chain((*saved)->chain);
        if (!steps) return tl::unexpected(steps.error());

        if (!ctx.out.text().empty()) ctx.out.append("\n\n");
        ctx.out.append("**▶ 指令" + in_quotes(shown(name)) + "**\n\n");
        names.push_back(name);
        // Tells commands started by these steps what is already running. When a runs b, the option
        // goes from "a" to "a\nb" and back to "a" when b is done.
        running = join(names, "\n");
        const bool ok = run_steps(registry_, *steps, ctx, state);
        names.pop_back();
        // Restored before the result is looked at, so a failed command does not stay on the list.
        state.options[std::string(kSavedCommandsFamily)] = join(names, "\n");
        if (!ok) return tl::unexpected("指令" + in_quotes(shown(name)) + "没有执行完");
        // The output is already in the reply, so the result carries no text of its own.
        return StepResult{.markdown = {}, .streamed = true};
    }

    tl::expected<StepResult, std::string> rename(const std::string& from, const std::string& to) {
        // Uses the same test as saving, which also lets the name of an existing command through;
        // what happens then is up to the store.
        if (auto free = name_is_free(to); !free) return tl::unexpected(free.error());
        // Chains are not rewritten here, which is why the reply tells the user to change those
        // that use the old name.
        auto renamed = scheduler::TaskStore(db_).rename_command(from, to);
        if (!renamed) return tl::unexpected(escape_markdown(renamed.error()));
        if (!*renamed) return tl::unexpected("没有名为" + in_quotes(shown(from)) + "的指令");
        return StepResult{"✅ 已将指令" + in_quotes(shown(from)) + "重命名为" +
                          in_quotes(shown(to)) + "。使用旧名称的指令和任务需要改用新名称。\n\n" +
                          action_link("⚡查看指令", "submit", "查看指令") + "\n"};
    }

    tl::expected<StepResult, std::string> remove(const std::string& name) {
        auto removed = scheduler::TaskStore(db_).delete_command(name);
        if (!removed) return tl::unexpected(removed.error());
        if (!*removed) return tl::unexpected("没有名为" + in_quotes(shown(name)) + "的指令");
        return StepResult{"✅ 已删除指令" + in_quotes(shown(name)) + "\n"};
    }

    tl::expected<StepResult, std::string> schedule(const Step& step, CommandContext& ctx) {
        // The words are read again with the clock of this run, so "in ten minutes" counts from now
        // and not from when the step was parsed.
        auto when = scheduler::parse_schedule(*step.arg("when"), ctx.now);
        if (!when) return tl::unexpected(when.error());
        const std::string chain = trim(*step.arg("chain"));
        if (chain.empty()) return tl::unexpected(usage_error(kScheduleForm));
        auto steps = read_chain(chain);
        if (!steps) return tl::unexpected(steps.error());
        if (auto runnable = only_runnable_steps(*steps); !runnable)
            return tl::unexpected(runnable.error());
        std::vector<std::string> names;
        const desktop::UserFolders folders = ctx.folders();
        // An empty list of names is enough, as a scheduled chain has no name that could be called
        // from inside it.
        auto effects = steps_effects(*steps, names, {folders, db_});
        if (!effects) return tl::unexpected(effects.error());
        // Worked out before the task is stored, so a time without a future run creates no task.
        const auto next = scheduler::next_run_after(*when, ctx.now);
        if (!next) return tl::unexpected(std::string("这个时间已经过去了"));

        scheduler::ScheduledTask task;
        task.chain = chain;
        task.schedule = *when;
        // Creating the task confirms what its chain does at this moment. Each later run is
        // compared with this text, one effect on each line.
        task.confirmed_effects = join(*effects, "\n");
        task.next_run_ms = scheduler::to_millis(*next);
        auto id = scheduler::TaskStore(db_).add_task(task, scheduler::to_millis(ctx.now));
        if (!id) return tl::unexpected(id.error());
        // Called after the task is stored, so whoever is told finds it there. The callback may be
        // empty.
        if (tasks_changed_) tasks_changed_();

        std::string reply = "✅ 已创建定时任务#" + std::to_string(*id) + "\n\n- 时间：" +
                            scheduler::describe_schedule(*when) + "\n- 执行：" + shown(chain, 200) +
                            "\n- 下次执行：**" + scheduler::format_local_time(*next) + "**\n";
        if (!effects->empty()) {
            reply += "- 每次执行都会：" + escape_markdown(join(*effects, "；")) + "\n";
        }
        return StepResult{reply + "\n" + action_link("📅查看任务", "submit", "查看任务") + "\n"};
    }

    // Builds the list with a link for each operation. The links submit plain text steps, so their
    // wording has to stay in line with parse_task_action.
    std::string task_list(const FactContext& facts) {
        scheduler::TaskStore store(db_);
        auto tasks = store.tasks();
        if (!tasks) return "❌读取任务失败：" + escape_markdown(tasks.error());
        if (tasks->empty()) {
            return "#### 📅任务列表\n\n暂无任务。可以这样创建：" +
                   action_link("📅定时任务", "input", "定时任务“每天早上8点”执行指令“每日简报”") +
                   action_link("⏱间隔执行", "input", "每30分钟执行：搜索最近1小时创建的文件") +
                   "\n\n时间可以这样写：\n\n" + scheduler::schedule_forms_help();
        }
        std::string out = "#### 📅任务列表\n\n";
        for (const scheduler::ScheduledTask& task : *tasks) {
            const std::string id = std::to_string(task.id);
            out += "- **#" + id + "** " + scheduler::describe_schedule(task.schedule) + "：" +
                   shown(task.chain, 100) + "\n  - 下次执行：";
            // The effects are worked out for paused tasks alone, to tell the user beforehand that
            // resuming will ask.
            if (task.paused)
                out +=
                    needs_confirmation(task, facts) ? "已暂停，恢复时需要确认它要做的事" : "已暂停";
            else if (task.next_run_ms)
                out += scheduler::format_local_time(scheduler::from_millis(*task.next_run_ms));
            else
                out += "不再执行";
            out += "\n  - 上次执行：";
            // A failed read of the last run looks the same as a task that has not run yet.
            auto last = store.last_run(task.id);
            if (last && *last) {
                const scheduler::TaskRun& run = **last;
                out += scheduler::format_local_time(scheduler::from_millis(run.started_ms)) +
                       (run.ok ? " ✅成功" : " ❌失败") + (run.late ? "（错过后补执行）" : "") +
                       "，用时" + std::to_string(run.duration_ms) + "毫秒" +
                       (run.ok ? "" : "：" + shown(run.error, 100));
            } else {
                out += "还没有执行过";
            }
            // Braces around plain strings make a JSON array, whose last entry is the step that
            // deletes the task.
            const nlohmann::json confirm = {"top", "confirm", "确认删除任务#" + id + "？",
                                            "删除任务#" + id};
            // A task with no run ahead (a one-time task that ran) has nothing to pause.
            const std::string pause_or_resume =
                task.paused        ? action_link("▶恢复", "submit", "恢复任务#" + id)
                : task.next_run_ms ? action_link("⏸暂停", "submit", "暂停任务#" + id)
                                   : std::string();
            out += "\n  - " + action_link("▶立即执行", "submit", "执行任务#" + id) +
                   pause_or_resume + action_link("🗑删除", "popup", confirm.dump()) + "\n";
        }
        return out;
    }

    // Runs a task at once in the reply of the current chain and records the run. The next
    // scheduled time is not touched here, and a paused task is not refused.
    tl::expected<StepResult, std::string> run_task_now(
        std::int64_t id, const std::vector<std::string>& shown_effects, ChainState& state,
        CommandContext& ctx) {
        scheduler::TaskStore store(db_);
        auto task = store.task(id);
        if (!task) return tl::unexpected(task.error());
        if (!*task) return tl::unexpected("没有任务#" + std::to_string(id));
        // This run only: what its confirmation showed is not kept for later runs.
        const desktop::UserFolders folders = ctx.folders();
        // A refusal here returns before anything is recorded, so it does not appear as a failed
        // run of the task.
        auto confirmed = with_shown_effects(**task, shown_effects, {folders, db_});
        if (!confirmed) return tl::unexpected(confirmed.error());
        // The reply may already hold the output of earlier steps. With 100 bytes before the run
        // and 250 after it, the record keeps the last 150.
        const std::size_t before = ctx.out.text().size();
        // The effects are compared once more inside, against the confirmed text of this copy and
        // not the stored one.
        auto ran = run_confirmed_chain(*confirmed, ctx, &state);
        scheduler::TaskRun run;
        run.task_id = id;
        run.started_ms = scheduler::to_millis(ctx.now);
        // The start is the time of the request, which can lie ahead of the system clock, for
        // instance after the clock was set back; the duration then becomes 0 and not negative.
        run.duration_ms = std::max<std::int64_t>(
            0, scheduler::to_millis(std::chrono::system_clock::now()) - run.started_ms);
        run.ok = ran.has_value();
        run.error = ran ? "" : ran.error();
        // The start is limited to the length of the text, because substr throws when it begins
        // behind the end.
        run.reply = ctx.out.text().substr(std::min(before, ctx.out.text().size()));
        (void)store.record_run(run);
        // Comes after the record is written, so failed runs are kept too. A failure to write the
        // record does not change the result.
        if (!ran) return tl::unexpected(ran.error());
        return StepResult{.markdown = {}, .streamed = true};
    }

  public:
    // Runs a task's chain into `ctx.out`, refusing one that would now do more than was
    // confirmed (a saved command it names was changed since).
    tl::expected<void, std::string> run_confirmed_chain(const scheduler::ScheduledTask& task,
                                                        CommandContext& ctx,
                                                        ChainState* outer) const {
        auto steps = read_chain(task.chain);
        if (!steps) return tl::unexpected(steps.error());
        std::vector<std::string> names;
        const desktop::UserFolders folders = ctx.folders();
        // All effects are worked out before the first step starts, so a refused task has done
        // nothing.
        auto effects = steps_effects(*steps, names, {folders, db_});
        if (!effects) return tl::unexpected(effects.error());
        const auto confirmed = util::split(task.confirmed_effects, "\n");
        // The new effects must be contained in the confirmed ones. A chain that does less than was
        // confirmed still runs.
        for (const std::string& effect : *effects) {
            if (std::find(confirmed.begin(), confirmed.end(), effect) == confirmed.end()) {
                // "恢复任务#N" shows what the task does now and takes the user's confirmation.
                return tl::unexpected("任务要执行的操作变了，发送“恢复任务#" +
                                      std::to_string(task.id) + "”确认后才会再执行：" +
                                      escape_markdown(effect));
            }
        }
        // Written before the steps start, so the log shows what a task set out to do even if it
        // fails half way.
        for (const std::string& effect : *effects)
            log::info("task #" + std::to_string(task.id) + " does: " + effect);
        // A run started by hand continues in the state of its chain, while the scheduler passes
        // null and gets a new one.
        ChainState fresh;
        if (!run_steps(registry_, *steps, ctx, outer ? *outer : fresh)) {
            // The steps report failure through the reply and not through a returned error, so the
            // text behind the last line break is taken as the reason: "a\nb" gives "b". Cancelling
            // is tested first, since the last line would then be ordinary output.
            const std::string text = ctx.out.text();
            const auto line = text.rfind('\n');
            return tl::unexpected(ctx.out.cancelled() ? std::string("运行被取消")
                                  : text.empty()
                                      ? std::string("运行失败")
                                      : text.substr(line == std::string::npos ? 0 : line + 1));
        }
        return {};
    }

  private:
    // Serves both pausing and resuming. Pausing needs no confirmation, so its caller passes an
    // empty list.
    tl::expected<StepResult, std::string> pause(std::int64_t id, bool paused,
                                                const std::vector<std::string>& shown_effects,
                                                const CommandContext& ctx) {
        scheduler::TaskStore store(db_);
        auto task = store.task(id);
        if (!task) return tl::unexpected(task.error());
        if (!*task) return tl::unexpected("没有任务#" + std::to_string(id));
        // Stays empty when pausing, as just resuming has a new confirmed text to hand to the
        // store.
        std::optional<std::string> confirmed;
        if (!paused) {
            // A task is resumed only with everything it does confirmed.
            const desktop::UserFolders folders = ctx.folders();
            auto resumed = with_shown_effects(**task, shown_effects, {folders, db_});
            if (!resumed) return tl::unexpected(resumed.error());
            // Unlike a single run by hand, resuming stores what was shown, so later scheduled runs
            // pass the check.
            confirmed = resumed->confirmed_effects;
        }
        // Resuming counts from now: runs missed while paused are skipped, not made up.
        const auto next =
            paused ? std::nullopt : scheduler::next_run_after((*task)->schedule, ctx.now);
        // Pausing passes no next run. A one-time task whose moment has passed can be resumed but
        // has none either, and the reply says so.
        auto set = store.set_paused(
            id, paused, next ? std::optional(scheduler::to_millis(*next)) : std::nullopt,
            confirmed);
        if (!set) return tl::unexpected(set.error());
        if (tasks_changed_) tasks_changed_();
        std::string reply = paused ? "⏸ 已暂停任务#" + std::to_string(id)
                                   : "▶ 已恢复任务#" + std::to_string(id) + "，下次执行：" +
                                         (next ? "**" + scheduler::format_local_time(*next) + "**"
                                               : std::string("无（时间已过）"));
        return StepResult{reply + "\n\n" + action_link("📅查看任务", "submit", "查看任务") + "\n"};
    }

    // A chain that cannot be read gives false, so the list shows the task as merely paused;
    // resuming then reports the error.
    bool needs_confirmation(const scheduler::ScheduledTask& task, const FactContext& facts) const {
        auto unconfirmed = unconfirmed_effects(task, facts);
        return unconfirmed && !unconfirmed->empty();
    }

    tl::expected<StepResult, std::string> remove_task(std::int64_t id) {
        auto removed = scheduler::TaskStore(db_).delete_task(id);
        if (!removed) return tl::unexpected(removed.error());
        if (!*removed) return tl::unexpected("没有任务#" + std::to_string(id));
        // Runs just after a real deletion; an unknown number returns above without a call.
        if (tasks_changed_) tasks_changed_();
        return StepResult{"✅ 已删除任务#" + std::to_string(id) + "\n"};
    }

    storage::Database& db_;
    // Held by reference and used on each read of a chain, so the registry must outlive the family.
    const CommandRegistry& registry_;
    // Called when a task is created, paused, resumed or deleted, but not after a run. It may be
    // empty.
    std::function<void()> tasks_changed_;
};

}  // namespace

// Keeps references to the database and the registry, so both must outlive the returned family.
std::unique_ptr<CommandFamily> make_saved_commands_family(storage::Database& db,
                                                          const CommandRegistry& registry,
                                                          std::function<void()> tasks_changed) {
    return std::make_unique<SavedCommandsFamily>(db, registry, std::move(tasks_changed));
}

void add_saved_commands(CommandRegistry& registry, storage::Database& db,
                        std::function<void()> tasks_changed) {
    // The registry gets a family that refers back to it, which lets saved chains use steps of the
    // other families. Chains are parsed when needed, so families added later are included.
    registry.add(make_saved_commands_family(db, registry, std::move(tasks_changed)));
}

// Returns the function the scheduler calls for a task that is due. Registry and services are
// captured by reference and must outlive it; the path is copied.
scheduler::TaskRunner make_task_runner(const CommandRegistry& registry,
                                       ports::AgentServices& services,
                                       std::filesystem::path config_home) {
    return [&registry, &services, config_home](
               const scheduler::ScheduledTask& task, ports::ReplyWriter& out,
               scheduler::TimePoint now) -> tl::expected<void, std::string> {
        // Looked up on each call, so the family may be added after the runner is made. The cast
        // reaches run_confirmed_chain, which this class adds, and gives null if the family is
        // absent or of another type.
        const auto* family =
            dynamic_cast<const SavedCommandsFamily*>(registry.family(kSavedCommandsFamily));
        if (!family) return tl::unexpected(std::string("定时任务不可用"));
        CommandContext ctx{services, out, now, config_home};
        // There is no outer chain, so the task starts with a new state. The run is not recorded
        // here, unlike one started by hand.
        return family->run_confirmed_chain(task, ctx, nullptr);
    };
}

// Lists the saved commands with links that submit or prefill the steps parse understands. A read
// error becomes text of the section, so callers always get something to show.
std::string saved_commands_section(storage::Database& db) {
    auto commands = scheduler::TaskStore(db).commands();
    if (!commands) return "❌读取保存的指令失败：" + escape_markdown(commands.error()) + "\n";
    std::string out = "#### 💾保存的指令\n\n";
    if (commands->empty()) {
        return out + "还没有保存的指令。执行一串步骤后点“💾保存为指令”，或发送 " +
               action_link("保存指令“名称”：步骤1，步骤2", "input",
                           "保存指令“每日简报”：搜索“桌面”目录下的文件") +
               "\n";
    }
    for (const scheduler::SavedCommand& command : *commands) {
        const std::string run = "执行指令" + in_quotes(command.name);
        // The last two strings with a name between them form a step that parse reads, such as
        // 重命名指令“a”为“b”.
        const nlohmann::json rename = {"top", "single", "新名称",
                                       "重命名指令" + in_quotes(command.name) + "为“", "”"};
        const nlohmann::json confirm = {"top", "confirm",
                                        "确认删除指令" + in_quotes(command.name) + "？",
                                        "删除指令" + in_quotes(command.name)};
        // Name and chain are shortened for display alone; the links carry them in full. Editing is
        // the save step written out again, which replaces the command of that name.
        out += "- **" + shown(command.name, 40) + "**：" + shown(command.chain, 120) + " " +
               action_link("▶执行", "submit", run) +
               action_link("✏️编辑", "input",
                           "保存指令" + in_quotes(command.name) + "：" + command.chain) +
               action_link("🏷重命名", "popup", rename.dump()) +
               action_link("🗑删除", "popup", confirm.dump()) + "\n";
    }
    return out;
}

// Offers to save the chain that was just run, or gives nullopt when a saved command would be
// refused or of no use.
std::optional<std::string> save_as_command_link(const std::vector<Step>& steps,
                                                std::string_view input) {
    for (const Step& step : steps) {
        // Follows the rule of only_runnable_steps, so no link is offered for a chain that saving
        // would turn down.
        if (step.family == kSavedCommandsFamily && step.op != kRun) return std::nullopt;
    }
    // After the loop above such a step can just be one that runs a saved command, and that has a
    // name already.
    if (steps.size() == 1 && steps.front().family == kSavedCommandsFamily) return std::nullopt;
    // Settings changed by a button are not worth a name.
    if (steps.size() == 1 &&
        (steps.front().family == "安全护栏" || steps.front().op == "switch_model" ||
         steps.front().op == "add_robot" || steps.front().op == "delete_robot")) {
        return std::nullopt;
    }
    // The typed name goes between the last two strings: with the input "步骤1" and the name a, the
    // step reads 保存指令“a”：步骤1.
    const nlohmann::json ask = {"top", "single", "指令名称", "保存指令“", "”：" + trim(input)};
    return action_link("💾保存为指令", "popup", ask.dump());
}

// Sums up the runs since the last notice. last_id changes just when there is something to tell, so
// callers can start with the old value in it.
std::optional<std::string> task_runs_notice(storage::Database& db, std::int64_t after_id,
                                            std::int64_t& last_id) {
    scheduler::TaskStore store(db);
    auto runs = store.runs_after(after_id, 100000);
    if (!runs || runs->empty()) return std::nullopt;
    // Taken as the new mark for the next call, which relies on the store returning the highest id
    // last.
    last_id = runs->back().id;
    const auto failed = std::count_if(runs->begin(), runs->end(),
                                      [](const scheduler::TaskRun& run) { return !run.ok; });
    // Counts all the runs fetched, before the list is shortened: 5 runs with 2 failures read as 5,
    // 3 and 2.
    std::string out = "#### 📅定时任务\n\n自上次通知以来执行了 " + std::to_string(runs->size()) +
                      " 次，成功 " +
                      std::to_string(runs->size() - static_cast<std::size_t>(failed)) +
                      " 次，失败 " + std::to_string(failed) + " 次";
    // The newest runs, failures first.
    std::vector<scheduler::TaskRun> shown_runs(*runs);
    // Moves failures to the front so that the cut below drops successes first. With 40 runs and 5
    // failures, the 30 listed are those 5 and 25 successes. The sort is stable, so the order
    // inside each group stays as fetched.
    std::stable_sort(
        shown_runs.begin(), shown_runs.end(),
        [](const scheduler::TaskRun& a, const scheduler::TaskRun& b) { return !a.ok && b.ok; });
    if (shown_runs.size() > static_cast<std::size_t>(kNoticeRuns)) {
        shown_runs.resize(static_cast<std::size_t>(kNoticeRuns));
        out += "（列出其中 " + std::to_string(kNoticeRuns) + " 次）";
    }
    out += "：\n\n";
    for (const scheduler::TaskRun& run : shown_runs) {
        // The task may have been deleted since its run; the line then shows its number without the
        // steps.
        auto task = store.task(run.task_id);
        const std::string what = task && *task ? shown((*task)->chain, 60) : std::string();
        out += "- " + scheduler::format_local_time(scheduler::from_millis(run.started_ms)) +
               " 任务#" + std::to_string(run.task_id) + " " + what + (run.ok ? " ✅" : " ❌") +
               (run.late ? "（错过后补执行）" : "") + (run.ok ? "" : "：" + shown(run.error, 120)) +
               "\n";
    }
    return out;
}

}  // namespace tovak::commands
