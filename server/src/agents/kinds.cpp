/*
 * Turns a text sent in the command, record, learning or Agent kind into stored data, a command
 * chain, an Agent run or a help page. Each handler tests the text in a fixed order, from narrow
 * forms down to a catch-all, and returns at the first match, so moving a test changes which texts
 * the later ones see. In the command kind a parsed chain is reviewed first, then run at once or
 * held under a token that a later turn redeems. Records and learned phrases are kept in the one
 * database of the context.
 */
#include "agents/kinds.h"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <nlohmann/json.hpp>

#include "agents/learning.h"
#include "agents/records.h"
#include "commands/families/knowledge_family.h"
#include "commands/families/saved_commands_family.h"
#include "commands/runner.h"
#include "commands/trust_policy.h"
#include "knowledge/knowledge_store.h"
#include "storage/database.h"
#include "util/log.h"
#include "util/text.h"

namespace tovak::agents {

namespace {

// Both the page size and the step of the offset: page 3 reads from offset (3 - 1) * 20 = 40.
constexpr int kRecordListSize = 20;
constexpr int kContextRecords = 20;

// Breaks the instant down in the process's local time zone, so the day changes at local midnight.
// localtime_r fills a struct of the caller's, where localtime would use one static buffer for all
// threads.
std::tm local_day(std::chrono::system_clock::time_point now) {
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm;
}

// Milliseconds since the clock's epoch, the unit in which both stores are given their time.
std::int64_t millis(std::chrono::system_clock::time_point now) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
}

// Hands the turn's database to f and passes its result on. The plain auto return type drops
// references, so the result comes back as a value. No transaction is opened here; a callback that
// needs one must see to it.
template <typename F>
auto with_db(KindContext& ctx, F&& f) {
    return std::forward<F>(f)(ctx.services.db);
}

// Only the error is escaped, since it may hold characters that Markdown would act on; what is a
// fixed text of the caller.
std::string failure(std::string_view what, const std::string& error) {
    return "❌" + std::string(what) + "失败：" + util::escape_markdown(error);
}

// "[🗑删除](popup@…)": a confirmation that sends "删除记录#<id>" as a hidden turn.
std::string delete_record_button(std::int64_t id) {
    // An array read by position. Its last element is the text of the hidden turn, so it must stay
    // in a form that record_id_to_delete can read back.
    const nlohmann::json confirm = {"top", "confirm", "确认删除这条记录？",
                                    "删除记录#" + std::to_string(id)};
    return util::action_link("🗑删除", "popup", confirm.dump());
}

// Reads the id with or without "#", and also from a quoted argument: "删除记录#12" and "删除记录 12" both
// give 12. Anything else after the prefix gives nullopt, and handle_records_turn then goes on to
// treat the text as something to record.
std::optional<std::int64_t> record_id_to_delete(const std::string& input) {
    if (!util::starts_with(input, "删除记录")) return std::nullopt;
    std::string rest =
        util::trim(std::string_view(input).substr(std::string_view("删除记录").size()));
    if (auto quoted = util::quoted_argument(rest)) rest = util::trim(*quoted);
    if (util::starts_with(rest, "#")) rest.erase(0, 1);
    // At most 18 digits, so the id stays below 10^18 and the loop cannot overflow an int64, whose
    // limit is about 9.22 * 10^18.
    if (rest.empty() || rest.size() > 18) return std::nullopt;
    std::int64_t id = 0;
    for (char c : rest) {
        if (c < '0' || c > '9') return std::nullopt;
        id = id * 10 + (c - '0');
    }
    return id;
}

// The inverse of record_list_page: the text made here for a page link must parse back to the same
// page.
std::string list_page_command(std::int64_t page) {
    return page == 1 ? std::string("记录列表") : "记录列表第" + std::to_string(page) + "页";
}

// "记录列表" is the first page, "记录列表第3页" a later one.
std::optional<std::int64_t> record_list_page(std::string_view input) {
    if (input == "记录列表") return 1;
    constexpr std::string_view kPrefix = "记录列表第";
    constexpr std::string_view kSuffix = "页";
    if (!util::starts_with(input, kPrefix) || !input.ends_with(kSuffix)) return std::nullopt;
    const std::string_view digits =
        input.substr(kPrefix.size(), input.size() - kPrefix.size() - kSuffix.size());
    // Nine digits bound the page, so the offset (page - 1) * 20 stays below 2 * 10^10 and fits 64
    // bits.
    if (digits.empty() || digits.size() > 9) return std::nullopt;
    std::int64_t page = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        page = page * 10 + (c - '0');
    }
    // Page 0 is refused because it would lead to an offset of -20.
    return page >= 1 ? std::optional(page) : std::nullopt;
}

// Builds one page of the list from its records and the total over all pages. page must be 1 or
// more, which record_list_page ensures. With a total of 0 the reply is a hint with an example
// instead of a list.
std::string record_list(const std::vector<Record>& records, std::int64_t total, std::int64_t page) {
    if (records.empty() && total == 0) {
        return "#### 📝记录列表\n\n还没有任何记录。直接输入要记住的信息即可，例如：" +
               util::action_link("🔸消费信息", "input", "今天我买了3个橙子，花费了9元钱。") + "\n";
    }
    // With 45 records, page 3 holds 5: first is 2 * 20 + 1 = 41, the heading reads 41–45, and
    // later is 40 + 5 < 45, so there is no link to a next page. On page 2, 20 + 20 < 45 holds and
    // the link appears.
    const std::int64_t first = (page - 1) * kRecordListSize + 1;
    std::string out =
        page == 1
            ? "#### 📝记录列表\n\n最近 " + std::to_string(records.size()) + " 条，共 " +
                  std::to_string(total) + " 条：\n\n"
            : "#### 📝记录列表\n\n第 " + std::to_string(page) + " 页（第 " + std::to_string(first) +
                  "–" + std::to_string(first + static_cast<std::int64_t>(records.size()) - 1) +
                  " 条），共 " + std::to_string(total) + " 条：\n\n";
    // A page past the end has no range to show (page 9 would read 161–160), so the heading is
    // replaced. The link to the previous page is still added below.
    if (records.empty())
        out = "#### 📝记录列表\n\n这一页没有记录，共 " + std::to_string(total) + " 条。\n\n";
    for (const auto& record : records) {
        // Shortened first and escaped after: the other way round, the cut could fall inside an
        // escape sequence.
        out += "- **" + record.event_date + "** " +
               util::escape_markdown(util::ellipsize(record.text, 200)) + " " +
               delete_record_button(record.id) + "\n";
    }
    const bool later = first - 1 + static_cast<std::int64_t>(records.size()) < total;
    if (page > 1 || later) {
        out += "\n";
        if (page > 1) out += util::action_link("⬅上一页", "submit", list_page_command(page - 1));
        if (later) out += util::action_link("下一页➡", "submit", list_page_command(page + 1));
        out += "\n";
    }
    return out;
}

void write_help(ports::ReplyWriter& out, std::string_view title, const std::string& markdown) {
    out.exclude_from_history();
    out.set_html("", title, markdown);
}

std::string records_help() {
    return "#### 记录模块\n\n"
           "把想记住的事情直接发给我，每句话会作为一条带日期的记录保存下来。"
           "句子里的“上个月12号”“本月3号”“昨天”等会换算成具体日期，没有时间信息时按今天记录。\n\n"
           "- " +
           util::action_link("📝记录列表", "submit", "记录列表") +
           " 查看最近的记录，每条记录都可以删除\n"
           "- 在**对话**模块中提问时，会自动参考相关的记录，例如“我上个月一共花了多少钱？”\n"
           "- 设置页可以导出、导入和清除记录数据\n";
}

std::string chat_help() {
    return "#### 对话模块\n\n"
           "与当前的大模型对话，最近的几轮对话会作为上下文一起发送。\n\n"
           "- 提问时会先在你的**记录**中查找相关内容，一并交给大模型参考\n"
           "- 模型服务商和模型在 设置 → 模型服务商 中修改\n"
           "- 点击标题栏的 💡 可以查看示例问题\n";
}

std::string command_module_help(const commands::CommandRegistry& commands) {
    return "#### 指令模块\n\n"
           "发送一句指令，助手会直接执行并给出结果。在这里发送“【语句】==【对应解释】”"
           "可以教会助手一个新说法，之后指令中的这个说法会先替换成对应的解释。\n\n" +
           command_help(commands);
}

}  // namespace

std::string command_help(const commands::CommandRegistry& commands) {
    return "目前支持的指令（用“，”连接多个步骤，前一步的结果交给下一步）：\n\n"
           "- " +
           util::action_link("⚡查看指令", "submit", "查看指令") +
           " 查看保存的指令和学习过的说法\n"
           "- " +
           util::action_link("📅查看任务", "submit", "查看任务") + " 查看定时任务\n\n" +
           commands.help();
}

// The help text, a list page and a deletion are tried in turn; whatever is left is stored as
// records. These special forms leave the history early, while a stored record's turn stays in it.
void handle_records_turn(const ports::Turn& turn, ports::ReplyWriter& out, KindContext& ctx) {
    const std::string input = util::trim(turn.input);
    if (input == "记录模块说明信息") {
        write_help(out, "记录模块说明", records_help());
        return;
    }
    if (const auto page = record_list_page(input)) {
        out.exclude_from_history();
        auto listed =
            with_db(ctx, [&](storage::Database& db) -> tl::expected<std::string, std::string> {
                RecordStore store(db);
                // Reads just the records of this page; the total is counted separately, as the
                // heading and the next-page link need it.
                auto latest = store.latest(kRecordListSize, (*page - 1) * kRecordListSize);
                if (!latest) return tl::unexpected(latest.error());
                auto total = store.count();
                if (!total) return tl::unexpected(total.error());
                return record_list(*latest, *total, *page);
            });
        out.replace(listed ? *listed : failure("读取记录", listed.error()));
        return;
    }
    if (auto id = record_id_to_delete(input)) {
        out.exclude_from_history();
        auto removed =
            with_db(ctx, [&](storage::Database& db) { return RecordStore(db).remove(*id); });
        // Three outcomes: an error from the database, true for a deleted record, and false when no
        // record had that id, as after a second click on the same button.
        if (!removed)
            out.replace("删除失败：" + removed.error());
        else
            out.replace(*removed ? "已删除记录" : "记录不存在或已删除");
        return;
    }
    const auto sentences = split_sentences(input);
    if (sentences.empty()) {
        out.exclude_from_history();
        out.replace("请输入要记录的内容。");
        return;
    }
    const std::tm today = local_day(ctx.now);
    // One creation time serves all sentences of the turn, while the event date is worked out for
    // each sentence against the same local day.
    const std::int64_t created = millis(ctx.now);
    std::vector<Record> stored;
    auto saved = with_db(ctx, [&](storage::Database& db) -> tl::expected<void, std::string> {
        RecordStore store(db);
        for (const auto& sentence : sentences) {
            const std::string date = resolve_event_date(sentence, today);
            auto id = store.add(sentence, date, created);
            if (!id) return tl::unexpected(id.error());
            stored.push_back(Record{*id, created, date, sentence});
        }
        return {};
    });
    if (!saved) {
        out.replace(failure("记录", saved.error()));
        return;
    }
    std::string reply = "✅ 已记录 " + std::to_string(stored.size()) + " 条：\n\n";
    for (const auto& record : stored) {
        reply += "- **" + record.event_date + "** " +
                 util::escape_markdown(util::ellipsize(record.text, 200)) + "\n";
    }
    reply += "\n" + util::action_link("📝记录列表", "submit", "记录列表") + "\n";
    out.replace(reply);
}

// Stores the well-formed pairs even when other lines are rejected, and lists the rejected ones
// under the table. Only an input without a single pair gets the format hint. The number in the
// reply counts the parsed pairs, not the rows changed in the database. handle_command_turn calls
// this too, for texts made up of nothing but pairs.
void handle_learning_turn(const ports::Turn& turn, ports::ReplyWriter& out, KindContext& ctx) {
    const LearningInput parsed = parse_learning_input(turn.input);
    const std::string example = "【打开邮箱】==【查看邮箱】";
    if (parsed.pairs.empty()) {
        out.exclude_from_history();
        out.replace(
            "没有找到可以学习的内容。请按每行一条的格式输入：\n\n"
            "【语句】==【对应解释】\n\n例如 " +
            util::action_link("✍️" + example, "input", example) +
            "，之后在**指令**模块中说“打开邮箱”，就会按“查看邮箱”执行。\n");
        return;
    }
    auto learned = with_db(ctx, [&](storage::Database& db) {
        return LearnedStore(db).learn(parsed.pairs, millis(ctx.now));
    });
    if (!learned) {
        out.replace(failure("学习", learned.error()));
        return;
    }
    std::string reply = "✅ 已学习 " + std::to_string(parsed.pairs.size()) + " 条：\n\n";
    reply += "| 语句 | 对应解释 |\n|---|---|\n";
    for (const auto& pair : parsed.pairs) {
        // A line break would end the table row, so it becomes a space. This runs after the
        // escaping, so it also covers breaks that the escaped text contains.
        auto cell = [](const std::string& text) {
            std::string escaped = util::escape_markdown(text);
            std::string out;
            for (char c : escaped) {
                if (c == '\n')
                    out += " ";
                else
                    out.push_back(c);
            }
            return out;
        };
        reply += "| " + cell(pair.phrase) + " | " + cell(pair.meaning) + " |\n";
    }
    if (!parsed.rejected_lines.empty()) {
        reply += "\n以下内容不符合“【语句】==【对应解释】”的格式，没有学习：\n\n";
        for (const auto& line : parsed.rejected_lines) {
            reply += "- " + util::escape_markdown(util::ellipsize(line, 100)) + "\n";
        }
    }
    reply += "\n" + util::action_link("⚡查看指令", "submit", "查看指令") + "\n";
    out.replace(reply);
}

namespace {

// Shows the saved commands first, then the learned phrases, then the command help. With nothing
// learned yet, an example to try takes the place of the phrases.
void list_learned_commands(ports::ReplyWriter& out, KindContext& ctx) {
    auto pairs = with_db(ctx, [](storage::Database& db) { return LearnedStore(db).all(); });
    if (!pairs) {
        out.replace(failure("读取指令", pairs.error()));
        return;
    }
    const std::string saved = commands::saved_commands_section(ctx.services.db) + "\n";
    if (pairs->empty()) {
        out.replace(
            "#### ⚡指令列表\n\n" + saved +
            "#### 📖学习过的说法\n\n还没有自定义的说法。在这里发送“【语句】==【对应解释】”"
            "即可教会助手一个新说法，例如" +
            util::action_link("✍️【查文档】==【搜索“文档”目录下的文件】",
                              "input", "【查文档】==【搜索“文档”目录下的文件】") +
            "。\n\n" + command_help(ctx.commands));
        return;
    }
    std::string reply = "#### ⚡指令列表\n\n" + saved + "#### 📖学习过的说法\n\n点击即可执行：\n\n";
    // The link submits the phrase, not its meaning, so a click goes through handle_command_turn
    // and is substituted there with the meaning stored at that time.
    for (const auto& pair : *pairs) {
        reply += "- " + util::action_link(pair.phrase, "submit", pair.phrase) + " → " +
                 util::escape_markdown(util::ellipsize(pair.meaning, 120)) + "\n";
    }
    reply += "\n" + command_help(ctx.commands);
    out.replace(reply);
}

// The guardrail's review before a chain runs: true when the reply now refuses the chain or
// asks to confirm it.
bool hold_for_guardrail(const std::vector<commands::Step>& steps, ports::ReplyWriter& out,
                        KindContext& ctx) {
    const desktop::UserFolders folders = commands::user_folders(ctx.services, ctx.config_home);
    const commands::FactContext facts{folders, ctx.services.db};
    const commands::PolicyScope scope{commands::Author::User,
                                      commands::guardrail_enabled(ctx.services.db), facts};
    // Starts from a default trust state for each chain; nothing carries over from an earlier turn.
    commands::TrustState trust;
    const auto review = commands::review_steps(ctx.commands, steps, scope, trust);
    // Refusal is tested before effects, so a refused chain is never offered for confirmation.
    if (review.refusal) {
        out.replace(*review.refusal);
        return true;
    }
    if (review.effects.empty()) return false;
    // The steps are copied because the caller's are const. The pinned copy is what gets held, and
    // run_confirmed_chain later runs exactly these steps rather than parsing the text again.
    std::vector<commands::Step> held = steps;
    commands::pin_steps(ctx.commands, held, facts);
    auto token = ctx.confirmations.hold(std::move(held), ctx.now);
    if (!token) {
        out.replace("❌" + util::escape_markdown(token.error()));
        return true;
    }
    // Logs the number of steps but not their content.
    log::info("chain of " + std::to_string(steps.size()) + " steps held for confirmation");
    out.replace(commands::confirmation_request(review.effects, *token));
    return true;
}

AgentRunContext run_context(KindContext& ctx, PausedRuns& paused) {
    AgentRunContext run{ctx.services,    ctx.commands, paused,
                        ctx.config_home, ctx.now,      ctx.run_limits};
    run.mcp = ctx.mcp;
    return run;
}

// A confirm link of a paused Agent run resumes it; true when the token was one.
bool resume_run(const std::string& token, ports::ReplyWriter& out, KindContext& ctx) {
    // Without paused runs no token can belong to one, so the caller goes on to its own handling of
    // the token.
    if (ctx.paused_runs == nullptr) return false;
    AgentRunContext run_ctx = run_context(ctx, *ctx.paused_runs);
    return resume_agent_run(token, out, run_ctx);
}

// Common start for both kinds that accept a task. The turn's history goes along with the task, so
// the run can be given the earlier conversation.
void start_run(const AgentTask& task, const ports::Turn& turn, ports::ReplyWriter& out,
               KindContext& ctx) {
    if (ctx.paused_runs == nullptr) {
        out.exclude_from_history();
        out.replace("Agent任务在这里不可用。");
        return;
    }
    AgentRunContext run_ctx = run_context(ctx, *ctx.paused_runs);
    run_agent_task(task, turn.history, out, run_ctx);
}

// Takes the minutes from Confirmations::kLifetime, so the message follows a change of that
// constant.
std::string expired_link() {
    return "这个确认链接已经失效（只能使用一次，且在" +
           std::to_string(commands::Confirmations::kLifetime.count()) +
           "分钟内有效），什么也没有执行。如仍需执行，请重新发送指令。";
}

// The buttons of a form or sampling request an MCP server sent into a running reply.
bool answer_server_ask(const std::string& input, ports::ReplyWriter& out, KindContext& ctx) {
    // Both callers try this before anything else, so an answer meant for a waiting server is not
    // taken for a command, a phrase or a task. Without an MCP service it is false at once.
    std::string said;
    if (ctx.mcp == nullptr || !ctx.mcp->asks().answer(input, said)) return false;
    out.exclude_from_history();
    out.replace(said);
    return true;
}

// Runs a held chain after the user has confirmed it. There is no second call to
// hold_for_guardrail: the chain was reviewed before it was held, and reviewing it again would only
// ask for the same confirmation.
void run_confirmed_chain(const std::string& token, ports::ReplyWriter& out, KindContext& ctx) {
    out.exclude_from_history();
    auto steps = ctx.confirmations.redeem(token, ctx.now);
    // The user gets the same answer whatever the reason redeem yields nothing, and no step runs.
    if (!steps) {
        out.replace(expired_link());
        return;
    }
    log::info("confirmed chain of " + std::to_string(steps->size()) + " steps runs");
    commands::CommandContext command_ctx{ctx.services, out, ctx.now, ctx.config_home};
    commands::run_steps(ctx.commands, *steps, command_ctx);
}

}  // namespace

// Works on the trimmed text in this order: server answers, confirm tokens, Agent tasks, taught
// pairs, then substitution, and after it the help, the phrase list and command chains. Since the
// last three read the substituted text, a taught phrase can stand for any of them.
void handle_command_turn(const ports::Turn& turn, ports::ReplyWriter& out, KindContext& ctx) {
    std::string input = util::trim(turn.input);
    if (answer_server_ask(input, out, ctx)) return;
    // Before learned phrases: a taught phrase must never turn into (or out of) a confirmation.
    if (auto token = commands::confirmation_token(input)) {
        // Both sorts of confirm link have the same form, so the token is tried as a paused run
        // first and as a held chain second.
        if (resume_run(*token, out, ctx)) return;
        run_confirmed_chain(*token, out, ctx);
        return;
    }
    // An Agent task as typed: its text is the model's to read, not one for learned phrases.
    if (auto task = agent_task(input, false)) {
        start_run(*task, turn, out, ctx);
        return;
    }
    // Teaching a phrase works where the phrases are used: lines of nothing but
    // "【语句】==【对应解释】" are learned as in the learning kind.
    if (const LearningInput taught = parse_learning_input(input);
        !taught.pairs.empty() && taught.rejected_lines.empty()) {
        // One line that is not a pair is enough to skip this and leave the whole text to the
        // command steps below.
        handle_learning_turn(turn, out, ctx);
        return;
    }
    // The fixed commands of the header and palettes stay what they are; everything else may
    // contain phrases the user taught.
    static const std::string_view kFixed[] = {"指令模块说明信息", "查看大模型", "查看指令",
                                              "查看任务"};
    // Two of these, "查看大模型" and "查看任务", have no test of their own below; they reach parse_chain
    // just as typed.
    const bool fixed = std::find(std::begin(kFixed), std::end(kFixed), input) != std::end(kFixed);
    if (auto pairs = with_db(ctx, [](storage::Database& db) { return LearnedStore(db).all(); });
        pairs && !fixed) {
        // With "打开邮箱" taught as "查看邮箱", an input of "打开邮箱" becomes "查看邮箱" here. If the phrases
        // cannot be read, the text is used as typed instead of failing the turn.
        input = util::trim(substitute_learned(input, *pairs));
    }

    if (input == "指令模块说明信息") {
        write_help(out, "指令模块说明", command_module_help(ctx.commands));
        return;
    }
    if (input == "查看指令") {
        out.exclude_from_history();
        list_learned_commands(out, ctx);
        return;
    }

    // parse_chain has three outcomes: empty when the text is no command, which falls through to
    // the help at the end; an error, shown as the reply; or the steps to run.
    if (auto steps = ctx.commands.parse_chain(input)) {
        out.exclude_from_history();
        if (!*steps) {
            out.replace(steps->error());
            return;
        }
        // Must come before run_steps: when it returns true, the reply already holds the refusal or
        // the confirmation request and nothing may run.
        if (hold_for_guardrail(**steps, out, ctx)) return;
        commands::CommandContext command_ctx{ctx.services, out, ctx.now, ctx.config_home};
        const bool ran = commands::run_steps(ctx.commands, **steps, command_ctx);
        // The link is offered only after a chain that ran, and only if the registry has the family
        // that can store it. It is built from the text after substitution.
        if (ran && ctx.commands.family(commands::kSavedCommandsFamily)) {
            if (auto save = commands::save_as_command_link(**steps, input))
                out.append("\n\n" + *save + "\n");
        }
        return;
    }

    out.exclude_from_history();
    out.replace("暂不支持这条指令：“" + util::escape_markdown(util::ellipsize(input, 100)) +
                "”\n\n" + command_help(ctx.commands));
}

// Takes its special texts out first, because agent_task comes last and would otherwise turn them
// into tasks for the model.
void handle_agent_turn(const ports::Turn& turn, ports::ReplyWriter& out, KindContext& ctx) {
    const std::string input = util::trim(turn.input);
    if (answer_server_ask(input, out, ctx)) return;
    if (auto token = commands::confirmation_token(input)) {
        if (resume_run(*token, out, ctx)) return;
        // A token resumes only an Agent run here. This kind does not redeem chains from the held
        // confirmations, so any other token gets the message for an expired link.
        out.exclude_from_history();
        out.replace(expired_link());
        return;
    }
    if (answer_provider_command(turn, out, ctx)) return;
    if (answer_knowledge_command(input, out, ctx)) return;
    if (auto task = agent_task(input, true)) {
        start_run(*task, turn, out, ctx);
        return;
    }
    out.exclude_from_history();
    out.replace("请输入要执行的任务。");
}

// True only when the whole text is a single step. A question followed by a second step has size 2,
// so it returns false and handle_agent_turn takes the text as a task.
bool answer_knowledge_command(const std::string& input, ports::ReplyWriter& out, KindContext& ctx) {
    // 知识库问答 is answered here as in 指令; a citation's link opens a file the user indexed.
    auto steps = ctx.commands.parse_chain(input);
    if (!steps || !*steps || (*steps)->size() != 1) return false;
    const commands::Step& step = (*steps)->front();
    const bool asks = step.family == commands::kKnowledgeFamily && step.op == "ask";
    bool opens_indexed = false;
    if (util::starts_with(input, "打开“")) {
        const auto path = util::quoted_argument(input);
        auto held = with_db(ctx, [&](storage::Database& db) {
            // A missing path is looked up as an empty string, and a failed lookup counts as not
            // indexed, so in doubt the text goes on to become an Agent task.
            return knowledge::KnowledgeStore(db).holds_file(path.value_or(""));
        });
        opens_indexed = held && *held;
    }
    if (!asks && !opens_indexed) return false;
    commands::CommandContext command_ctx{ctx.services, out, ctx.now, ctx.config_home};
    commands::run_steps(ctx.commands, **steps, command_ctx);
    return true;
}

bool answer_provider_command(const ports::Turn& turn, ports::ReplyWriter& out, KindContext& ctx) {
    const std::string input = util::trim(turn.input);
    // A cheap test of the text, so that other inputs are turned away without being parsed as a
    // chain.
    if (input != "查看大模型" && !util::starts_with(input, "切换大模型")) return false;
    // Only the one step itself: a longer chain is the 指令 kind's business.
    auto steps = ctx.commands.parse_chain(input);
    if (!steps || !*steps || (*steps)->size() != 1) return false;
    out.exclude_from_history();
    commands::CommandContext command_ctx{ctx.services, out, ctx.now, ctx.config_home};
    commands::run_steps(ctx.commands, **steps, command_ctx);
    return true;
}

// Fills both fields together or neither, so a caller can test for_model alone. Today's date is
// included so that the model can relate words such as "last month" to the dated records.
RecordsContext records_context(const ports::Turn& turn, KindContext& ctx) {
    auto found = with_db(ctx, [&](storage::Database& db) {
        return RecordStore(db).search(turn.input, kContextRecords);
    });
    // A failed search looks the same as no match: the question is then relayed without records
    // instead of being refused.
    if (!found || found->empty()) return {};
    RecordsContext out;
    out.for_model = "以下是用户自己记录的信息（日期为事情发生的日期，今天是" +
                    format_date(local_day(ctx.now)) + "），回答时请参考：\n";
    out.shown = "[fold:📒 参考了 " + std::to_string(found->size()) + " 条记录]\n";
    for (const auto& record : *found) {
        // The model gets the record as stored, while the copy for the page is escaped so that its
        // characters do not act as Markdown.
        out.for_model += "- [" + record.event_date + "] " + record.text + "\n";
        out.shown += "- **" + record.event_date + "** " + util::escape_markdown(record.text) + "\n";
    }
    out.shown += "[/fold]\n\n";
    return out;
}

// Leaves the reply untouched when it returns false, so the caller can go on to the relay. The
// context is unnamed because the help needs nothing from it.
bool answer_chat_locally(const ports::Turn& turn, ports::ReplyWriter& out, KindContext&) {
    if (util::trim(turn.input) == "对话模块说明信息") {
        write_help(out, "对话模块说明", chat_help());
        return true;
    }
    return false;
}

}  // namespace tovak::agents
