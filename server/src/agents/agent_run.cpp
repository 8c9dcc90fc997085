#include "agents/agent_run.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "agents/agent_tools.h"
#include "commands/chain.h"
#include "commands/guardrail.h"
#include "desktop/attached_pictures.h"
#include "protocol/protocol.h"
#include "util/log.h"
#include "util/text.h"

namespace tovak::agents {

namespace {

constexpr std::string_view kRunPrefix = "执行Agent任务";
constexpr std::string_view kDebugPrefix = "调试模式执行Agent任务";
// Opens the folds written by step_fold and by a pause, and is what without_step_folds searches
// for. If it changes, folds in older replies are no longer recognised and go to the model as text.
constexpr std::string_view kStepFold = "[fold:🔧 ";
// The debug mode shows a step's whole result, up to a size a chat message can still carry.
constexpr std::size_t kMaxDebugResultChars = 100'000;

constexpr std::string_view kAgentPrompt =
    "你是 Tovak助手 的 Agent，运行在用户的电脑上，通过调用工具一步一步完成用户交给的任务。"
    "先想好步骤，再调用工具；每次调用后根据结果决定下一步。工具失败时换一种做法或如实说明。"
    "文件路径可以写“桌面/…”“文档/…”“下载/…”或“~/…”。任务完成后，用简体中文给出最终回答："
    "说明做了什么、结果在哪里，不要再调用工具。";

// Text from outside (the model, files, pages) inside the reply: no protocol markers, and no
// fold markers that could end a step's fold early or open another.
std::string defused(std::string_view text) {
    std::string out = protocol::defuse_markers(text);
    for (std::size_t at = out.find("[/fold]"); at != std::string::npos;
         at = out.find("[/fold]", at + 1))
        out.replace(at, 7, "[/ fold]");
    for (std::size_t at = out.find("[fold:"); at != std::string::npos;
         at = out.find("[fold:", at + 1))
        out.replace(at, 6, "[ fold:");
    return out;
}

// Outside text in the reply's Markdown: a span of its own, whose links never act.
std::string outside_span(std::string_view text) { return protocol::quote(defused(text)); }

// One line for a fold's title: the title ends at the first "]".
std::string title_text(std::string_view text, std::size_t max_chars) {
    std::string line;
    for (char c : text) {
        if (c == '\n' || c == '\r' || c == '\t')
            line.push_back(' ');
        else if (c == '[' || c == ']')
            line.push_back(c == '[' ? '(' : ')');
        else
            line.push_back(c);
    }
    // Brackets are already parentheses here, so what defusing still has to catch is the protocol
    // markers. It comes after the cut and may make the title slightly longer than max_chars.
    return defused(util::ellipsize(util::trim(line), max_chars));
}

// A code block that the text inside cannot close.
std::string code_block(std::string_view text, std::string_view language = {}) {
    std::size_t longest = 0;
    std::size_t run = 0;
    for (char c : text) {
        run = c == '`' ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    const std::string fence(std::max<std::size_t>(3, longest + 1), '`');
    return fence + std::string(language) + "\n" + outside_span(text) + "\n" + fence + "\n";
}

std::string pretty_arguments(const ports::ToolCall& call) {
    // The arguments come from the model and may not be JSON. With exceptions turned off a failed
    // parse gives a discarded value, and the raw text is shown instead.
    auto parsed = nlohmann::json::parse(call.arguments, nullptr, false);
    if (parsed.is_discarded()) return call.arguments;
    return parsed.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

// What the call was about, in a few words: the command text, or the file's path.
std::string call_summary(const ports::ToolCall& call) {
    auto parsed = nlohmann::json::parse(call.arguments, nullptr, false);
    if (parsed.is_object()) {
        // "command" is tried first, so a call that has both keys is summed up by its command.
        // Arguments that do not parse, are not an object or lack a string under either key are
        // shown raw.
        for (const char* key : {"command", "path"}) {
            if (auto found = parsed.find(key); found != parsed.end() && found->is_string())
                return found->get<std::string>();
        }
    }
    return call.arguments;
}

std::string step_title(int number, std::string_view state, const std::string& title,
                       std::string_view what) {
    return std::string(kStepFold) + "第" + std::to_string(number) + "步 " + std::string(state) +
           " " + title_text(title, 20) + "：" + std::string(what) + "]\n";
}

// What a step's fold says of the call itself, before its result.
std::string call_lines(const std::string& title, const ports::ToolCall& call, bool debug) {
    if (debug) {
        return "**调用** `" + call.name + "`（" + util::escape_markdown(title) +
               "）\n\n**参数**\n\n" + code_block(pretty_arguments(call), "json");
    }
    return "- 调用：" + util::escape_markdown(title) + " " +
           outside_span(util::escape_markdown(util::ellipsize(call_summary(call), 200))) + "\n";
}

// The fold of a step still running: shown as soon as it starts, filled in when it ends.
std::string running_fold(int number, const std::string& title, const ports::ToolCall& call,
                         bool debug) {
    return step_title(number, "⏳", title, "进行中…") + call_lines(title, call, debug) +
           "[/fold]\n\n";
}

std::string stopped_fold(int number, const std::string& title, const ports::ToolCall& call,
                         bool debug) {
    return step_title(number, "⏹", title, "已停止") + call_lines(title, call, debug) +
           "[/fold]\n\n";
}

std::string step_fold(int number, const std::string& title, const ports::ToolCall& call,
                      const ToolOutcome& outcome, bool debug) {
    std::string out =
        step_title(number, outcome.ok ? "✅" : "❌", title, title_text(outcome.result, 40)) +
        call_lines(title, call, debug);
    if (debug) {
        out += "\n**结果**\n\n" + code_block(cut_tool_result(outcome.result, kMaxDebugResultChars));
    } else {
        out += "- 结果：" +
               outside_span(util::escape_markdown(util::ellipsize(outcome.result, 300))) + "\n";
    }
    return out + "[/fold]\n\n";
}

// Earlier exchanges go to the model without their step folds, which it has no use for.
std::string without_step_folds(std::string_view text) {
    std::string out;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t open = text.find(kStepFold, pos);
        if (open == std::string_view::npos) break;
        // Results and arguments quoted in a fold went through defused(), so a "[/fold]" inside
        // them cannot end the match early. "A", a fold and "B" come out as "AB".
        const std::size_t close = text.find("[/fold]", open);
        out.append(text.substr(pos, open - pos));
        // A fold that never closes is dropped together with everything after it.
        if (close == std::string_view::npos) {
            pos = text.size();
            break;
        }
        pos = close + 7;
    }
    out.append(text.substr(pos));
    return util::trim(out);
}

// The model's text as it arrives, made safe piece by piece the way `defused` makes a whole
// text: a fold marker split between two pieces is held back until it is whole or cannot be one.
class OutsideStream {
  public:
    std::string feed(std::string_view piece) {
        raw_.append(piece);
        pending_.append(protocol::without_marks(piece));
        const std::size_t keep = partial_fold_marker(pending_);
        std::string ready = pending_.substr(0, pending_.size() - keep);
        pending_.erase(0, pending_.size() - keep);
        std::string safe = protocol::defuse_markers_after(tail_, defused_folds(ready));
        tail_.append(safe);
        if (tail_.size() > protocol::kLongestMarker)
            tail_.erase(0, tail_.size() - protocol::kLongestMarker);
        return safe;
    }
    // Everything the model wrote so far, as it wrote it.
    const std::string& raw() const { return raw_; }

  private:
    static std::string defused_folds(std::string text) {
        for (std::size_t at = text.find("[/fold]"); at != std::string::npos;
             at = text.find("[/fold]", at + 1))
            text.replace(at, 7, "[/ fold]");
        for (std::size_t at = text.find("[fold:"); at != std::string::npos;
             at = text.find("[fold:", at + 1))
            text.replace(at, 6, "[ fold:");
        return text;
    }
    // How many bytes at the end could still grow into "[/fold]" or "[fold:".
    static std::size_t partial_fold_marker(std::string_view text) {
        for (std::size_t keep = std::min<std::size_t>(text.size(), 6); keep > 0; --keep) {
            const std::string_view end = text.substr(text.size() - keep);
            if (std::string_view("[/fold]").starts_with(end) ||
                std::string_view("[fold:").starts_with(end))
                return keep;
        }
        return 0;
    }

    std::string raw_;
    std::string pending_;
    std::string tail_;
};

// The run's view of the reply: the model's text streams into it as one open span of outside
// text, a step's fold is shown when the step starts and rewritten when it ends, and a `cl`
// writes how far the run got before the reply ends and reaches whatever blocking work (a model
// request, a command) the run is doing. After a stop nothing more is written.
class RunWriter : public ports::ReplyWriter {
  public:
    explicit RunWriter(ports::ReplyWriter& out) : out_(out) {
        out_.set_cancel_hook([this] {
            write_stop_note();
            std::lock_guard lock(mutex_);
            if (inner_) inner_();
        });
    }
    ~RunWriter() override { out_.set_cancel_hook({}); }
    RunWriter(const RunWriter&) = delete;
    RunWriter& operator=(const RunWriter&) = delete;

    void append(std::string_view piece) override {
        std::lock_guard lock(write_mutex_);
        if (!out_.cancelled()) out_.append(piece);
    }
    void replace(std::string full_text) override {
        std::lock_guard lock(write_mutex_);
        if (!out_.cancelled()) out_.replace(std::move(full_text));
    }
    std::string text() const override { return out_.text(); }
    void set_html(std::string_view message, std::string_view title,
                  std::string_view html) override {
        out_.set_html(message, title, html);
    }
    bool cancelled() const override { return out_.cancelled(); }
    void set_cancel_hook(std::function<void()> hook) override {
        std::lock_guard lock(mutex_);
        inner_ = std::move(hook);
    }
    void exclude_from_history() override { out_.exclude_from_history(); }

    // Where the next write starts, for `rewrite_from`.
    std::size_t mark() const { return out_.text().size(); }
    // Replaces everything written since `at` (a streamed answer, a running step's fold).
    void rewrite_from(std::size_t at, std::string_view tail) {
        std::lock_guard lock(write_mutex_);
        span_open_ = false;
        running_.reset();
        if (out_.cancelled()) return;
        std::string text = out_.text();
        text.resize(std::min(at, text.size()));
        text.append(tail);
        out_.replace(std::move(text));
    }
    // A piece of the model's text, already made safe, inside the span of its answer.
    void stream(std::string_view safe) {
        if (safe.empty()) return;
        std::lock_guard lock(write_mutex_);
        if (out_.cancelled()) return;
        if (!span_open_) out_.append(protocol::kOutsideOpen);
        span_open_ = true;
        out_.append(safe);
    }
    // A step's running fold was written at `at`; a stop shows `stopped` in its place.
    void step_running(std::size_t at, std::string stopped) {
        std::lock_guard lock(write_mutex_);
        running_ = RunningStep{at, std::move(stopped)};
    }

    void steps_done(int steps) { steps_.store(steps); }
    // Call this before writing a closing text. A stop that arrives later then adds no "stopped"
    // note after an answer, an error or a request for confirmation.
    void ended() { ended_.store(true); }

  private:
    struct RunningStep {
        std::size_t at;
        std::string stopped;
    };

    void write_stop_note() {
        std::lock_guard lock(write_mutex_);
        if (ended_.load()) return;
        std::string text = out_.text();
        if (running_)
            text.replace(std::min(running_->at, text.size()), std::string::npos, running_->stopped);
        if (span_open_) text.append(protocol::kOutsideClose);
        text.append("\n\n已完成 " + std::to_string(steps_.load()) + " 步，之后的步骤不再执行。");
        out_.replace(std::move(text));
        span_open_ = false;
        running_.reset();
    }

    ports::ReplyWriter& out_;
    std::mutex write_mutex_;  // one write at a time, and none after the stop's note
    bool span_open_ = false;
    std::optional<RunningStep> running_;
    std::mutex mutex_;
    std::function<void()> inner_;
    std::atomic<int> steps_{0};
    std::atomic<bool> ended_{false};
};

enum class Bound { Steps, Time, Tokens };

std::string bound_note(Bound bound, const RunState& state, const RunLimits& limits) {
    std::string why;
    switch (bound) {
        case Bound::Steps:
            why = "步数上限（" + std::to_string(limits.max_steps) + " 步）";
            break;
        case Bound::Time:
            why = "时间上限（" +
                  std::to_string(
                      std::chrono::duration_cast<std::chrono::minutes>(limits.max_time).count()) +
                  " 分钟）";
            break;
        case Bound::Tokens:
            why = "令牌上限（" + std::to_string(limits.max_tokens) + " 个令牌，已用 " +
                  std::to_string(state.tokens) + " 个）";
            break;
    }
    return "⏹ Agent任务达到" + why + "，在完成 " + std::to_string(state.steps) +
           " 步后结束，没有得到最终回答。可以把任务拆小后重新执行。";
}

std::string no_tool_calling(const ports::ToolChatError& error) {
    std::string who =
        error.provider.empty() ? "当前的模型服务商" : "模型服务商「" + error.provider + "」";
    if (!error.model.empty()) who += "的模型「" + error.model + "」";
    return defused("⚠️ " + who +
                   "不支持工具调用（function calling），无法执行Agent任务。"
                   "请在 设置 → 模型服务商 中换用支持工具调用的服务商或模型后重试。");
}

// A confirmed call runs only while it would still do exactly what its confirmation showed (a
// robot's address, a file, the guardrail may have changed since).
std::optional<ToolOutcome> changed_since_confirmed(const ToolReview& review,
                                                   const RunState& state) {
    if (review.refusal) return ToolOutcome{false, "安全护栏不允许这一步：" + *review.refusal};
    if (review.bound == state.confirmed_binding) return std::nullopt;
    return ToolOutcome{false, "确认之后这一步要做的事变了，没有执行；需要时请重新执行任务并确认。"};
}

// A server whose tools are missing is named with the reason, to the user and to the model, so
// that a run never goes on as if the server had no tools.
void announce_unavailable(const AgentTools& tools, RunState& state, ports::ReplyWriter& out) {
    std::string note;
    for (const auto& server : tools.unavailable_servers()) {
        out.append("⚠️ MCP服务“" + util::escape_markdown(server.server) +
                   "”的工具这次不能使用：" + outside_span(util::escape_markdown(server.why)) +
                   "\n\n");
        note += "MCP服务“" + server.server + "”的工具这次不能使用：" + server.why + "\n";
    }
    if (!note.empty()) state.messages.push_back({"system", note});
}

// Runs the run from where `state` stands until it answers, stops, hits a bound or pauses.
// `confirmed` says the next call was confirmed by the user and runs without review.
void drive(RunState& state, ports::ReplyWriter& reply, AgentRunContext& ctx, bool confirmed) {
    RunWriter out(reply);
    out.steps_done(state.steps);
    const auto started = ctx.clock();
    const auto worked = [&] { return state.worked + (ctx.clock() - started); };
    const AgentTools tools(ctx.commands, commands::user_folders(ctx.services, ctx.config_home),
                           ctx.mcp);
    const RunLimits& limits = ctx.limits;
    if (state.steps == 0 && state.model_answers == 0) announce_unavailable(tools, state, out);
    // The same list goes with every request of the run.
    const std::vector<ports::ToolDefinition> definitions = tools.definitions();

    const auto bound = [&]() -> std::optional<Bound> {
        if (state.steps >= limits.max_steps && state.next_call < state.calls.size())
            return Bound::Steps;
        if (worked() >= limits.max_time) return Bound::Time;
        if (state.tokens >= limits.max_tokens) return Bound::Tokens;
        return std::nullopt;
    };
    const auto stop_at = [&](Bound reached) {
        out.ended();
        log::info("agent run stopped by a bound after " + std::to_string(state.steps) + " steps");
        out.append(bound_note(reached, state, limits));
    };

    for (;;) {
        while (state.next_call < state.calls.size()) {
            if (out.cancelled()) return;
            if (auto reached = bound()) return stop_at(*reached);
            const ports::ToolCall& call = state.calls[state.next_call];
            const std::string title = tools.title(call);
            std::optional<ToolOutcome> outcome;
            commands::TrustState trust = state.trust;
            const ToolReview review = tools.review(
                call, commands::guardrail_enabled(ctx.services.db), ctx.services.db, trust);
            if (confirmed) {
                outcome = changed_since_confirmed(review, state);
            } else {
                if (review.refusal) {
                    outcome = ToolOutcome{false, "安全护栏不允许这一步：" + *review.refusal};
                } else if (!review.effects.empty()) {
                    state.worked = worked();
                    state.confirmed_binding = review.bound;
                    auto token = ctx.paused.hold(state, ctx.now);
                    out.ended();
                    if (!token) {
                        out.append("❌" + util::escape_markdown(token.error()));
                        return;
                    }
                    log::info("agent run paused for a confirmation at step " +
                              std::to_string(state.steps + 1));
                    out.append(std::string(kStepFold) + "第" + std::to_string(state.steps + 1) +
                               "步 ⏸ " + title_text(title, 20) + "：等待确认]\n- 调用：" +
                               util::escape_markdown(title) + " " +
                               outside_span(util::escape_markdown(
                                   util::ellipsize(call_summary(call), 200))) +
                               "\n[/fold]\n\n" +
                               commands::confirmation_request(review.effects, *token));
                    return;
                }
            }
            const std::size_t fold_at = out.mark();
            if (!outcome) {
                const int number = state.steps + 1;
                out.append(running_fold(number, title, call, state.task.debug));
                out.step_running(fold_at, stopped_fold(number, title, call, state.task.debug));
                commands::CommandContext command_ctx{ctx.services,    out,  ctx.now,
                                                     ctx.config_home, true, confirmed};
                outcome = tools.run(call, command_ctx);
                state.trust = trust;
            }
            confirmed = false;
            // The step has ended either way; after a stop nothing more is shown or asked.
            state.steps += 1;
            out.steps_done(state.steps);
            if (out.cancelled()) return;
            out.rewrite_from(fold_at,
                             step_fold(state.steps, title, call, *outcome, state.task.debug));
            ports::ChatMessage result{
                "tool",
                cut_tool_result(outcome->ok ? outcome->result : "失败：" + outcome->result)};
            result.tool_call_id = call.id;
            state.messages.push_back(std::move(result));
            state.next_call += 1;
        }

        if (out.cancelled()) return;
        if (auto reached = bound()) return stop_at(*reached);
        ports::ToolRequest request{state.messages, definitions};
        // The text streams in as it comes; once the answer is whole it is written again in its
        // settled form (trimmed, one closed span).
        const std::size_t answer_at = out.mark();
        OutsideStream streamed;
        request.on_text = [&](std::string_view piece) { out.stream(streamed.feed(piece)); };
        auto answer = ctx.services.model.chat_with_tools(request, &out);
        state.model_answers += 1;
        if (out.cancelled()) return;
        const auto settle = [&](std::string_view text, std::string_view after) {
            const std::string said = util::trim(text);
            out.rewrite_from(answer_at,
                             said.empty() ? "" : outside_span(said) + std::string(after));
        };
        if (!answer) {
            settle(streamed.raw(), "");
            out.ended();
            out.exclude_from_history();
            const std::string so_far = out.text();
            const std::string why = answer.error().no_tool_calling ? no_tool_calling(answer.error())
                                                                   : answer.error().message;
            out.append(so_far.empty() ? why : "\n\n" + why);
            return;
        }
        state.tokens += answer->tokens;
        if (answer->calls.empty()) {
            settle(answer->content, "");
            out.ended();
            if (util::trim(answer->content).empty()) out.append("（模型没有给出回答）");
            log::info("agent run answered after " + std::to_string(state.steps) + " steps");
            return;
        }
        // What the model said before its calls stays above their folds.
        settle(answer->content, "\n\n");
        ports::ChatMessage asked{"assistant", answer->content};
        asked.tool_calls = answer->calls;
        state.messages.push_back(std::move(asked));
        state.calls = std::move(answer->calls);
        state.next_call = 0;
    }
}

}  // namespace

std::optional<AgentTask> agent_task(std::string_view input, bool any_text) {
    const std::string text = util::trim(input);
    for (auto [prefix, debug] : {std::pair{kDebugPrefix, true}, std::pair{kRunPrefix, false}}) {
        if (!util::starts_with(text, prefix)) continue;
        const std::string rest = util::trim(std::string_view(text).substr(prefix.size()));
        // For a quoted task, argument_after picks the text out of the quotes; if it finds none,
        // everything after the prefix is the task.
        const bool quoted = util::starts_with(rest, "“") || util::starts_with(rest, "\"") ||
                            util::starts_with(rest, "```");
        std::string task = quoted ? commands::argument_after(rest).value_or(rest) : rest;
        if (!util::trim(task).empty()) return AgentTask{util::trim(task), debug};
        // A prefix without a task still counts as a request, and run_agent_task answers the empty
        // text with an example.
        if (!any_text) return AgentTask{"", debug};
    }
    if (any_text && !text.empty()) return AgentTask{text, false};
    return std::nullopt;
}

tl::expected<std::string, std::string> PausedRuns::hold(RunState state,
                                                        std::chrono::system_clock::time_point now) {
    return held_.hold(std::move(state), now);
}

std::optional<RunState> PausedRuns::redeem(std::string_view token,
                                           std::chrono::system_clock::time_point now) {
    return held_.redeem(token, now);
}

bool PausedRuns::holds(std::string_view token) const { return held_.holds(token); }

void run_agent_task(const AgentTask& task,
                    const std::vector<std::pair<std::string, std::string>>& history,
                    ports::ReplyWriter& out, AgentRunContext& ctx) {
    if (task.text.empty()) {
        out.exclude_from_history();
        out.replace(
            "请在引号中写出要执行的任务，例如：" +
            util::action_link("执行Agent任务“…”", "input", "执行Agent任务“整理桌面上的文件”"));
        return;
    }
    RunState state;
    state.task = task;
    state.messages.push_back({"system", std::string(kAgentPrompt)});
    for (const auto& [user, assistant] : history) {
        state.messages.push_back({"user", user});
        state.messages.push_back({"assistant", without_step_folds(assistant)});
    }
    // Pictures the user attached to the task go to the model beside it.
    state.messages.push_back(
        {"user", task.text,
         desktop::attached_pictures(task.text,
                                    commands::user_folders(ctx.services, ctx.config_home))});
    // Every call of a run is a model's answer, outside text like a page: what it writes into a
    // request is data leaving, named in a confirmation, from the first call on.
    state.trust.read_untrusted = true;
    log::info("agent run starts");
    drive(state, out, ctx, false);
}

bool resume_agent_run(std::string_view token, ports::ReplyWriter& out, AgentRunContext& ctx) {
    if (!ctx.paused.holds(token)) return false;
    out.exclude_from_history();
    auto state = ctx.paused.redeem(token, ctx.now);
    if (!state) {
        out.replace("这个确认链接已经失效（只能使用一次，且在" +
                    std::to_string(commands::Confirmations::kLifetime.count()) +
                    "分钟内有效），Agent任务没有继续。如仍需执行，请重新发送任务。");
        return true;
    }
    log::info("agent run resumes after a confirmation");
    out.append("▶️ 已确认，继续执行Agent任务“" +
               outside_span(util::escape_markdown(util::ellipsize(state->task.text, 60))) +
               "”\n\n");
    drive(*state, out, ctx, true);
    return true;
}

}  // namespace tovak::agents
