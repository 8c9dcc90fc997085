// The chat kinds the server answers itself: 指令 ("1"), 记录 ("2"), 学习 ("3"), and the records
// context that 对话 ("0") adds before it relays to the model.
#pragma once

#include <chrono>
#include <string>

#include "agents/agent_run.h"
#include "commands/guardrail.h"
#include "commands/registry.h"
#include "ports/agent_services.h"

namespace tovak::agents {

// What the kinds need besides the turn; the clock is injected so tests can fix it.
struct KindContext {
    ports::AgentServices& services;
    std::chrono::system_clock::time_point now;
    std::filesystem::path config_home;  // for the XDG user folders
    const commands::CommandRegistry& commands;
    commands::Confirmations& confirmations;  // chains the guardrail holds, across turns
    PausedRuns* paused_runs = nullptr;       // Agent runs waiting for a confirmation
    RunLimits run_limits = {};
    mcp::McpService* mcp = nullptr;  // the user's MCP servers for Agent runs
};

// Kind "2": stores each sentence of the input as a dated record and confirms; "记录列表" lists
// the latest records with delete buttons; "删除记录#<id>" (sent by those buttons as a hidden
// turn) deletes one.
void handle_records_turn(const ports::Turn& turn, ports::ReplyWriter& out, KindContext& ctx);

// Kind "3": stores "【语句】==【对应解释】" lines and lists what was learned.
void handle_learning_turn(const ports::Turn& turn, ports::ReplyWriter& out, KindContext& ctx);

// Kind "1": a confirm link's "确认执行#<token>" resumes the Agent run or runs the chain it
// holds; "执行Agent任务“…”" (also in debug mode) starts an Agent run; otherwise learned
// phrases are substituted first; then the fixed commands (help, providers, lists) and the
// chains of the command registry, which the guardrail reviews before they run; anything else
// gets the command list.
void handle_command_turn(const ports::Turn& turn, ports::ReplyWriter& out, KindContext& ctx);

// Kind "0" before the relay: the module help, or the records that match the question
// (when the turn asks for them) as extra context. Returns true when the turn was answered.
bool answer_chat_locally(const ports::Turn& turn, ports::ReplyWriter& out, KindContext& ctx);
struct RecordsContext {
    std::string for_model;  // the system message; empty when no record matches
    std::string shown;      // a closed fold listing the records, put before the answer
};
RecordsContext records_context(const ports::Turn& turn, KindContext& ctx);

// "查看大模型" and "切换大模型“…”", which the Ai-Agent kind's header and the provider buttons
// send too. Returns true when the turn was one of them.
bool answer_provider_command(const ports::Turn& turn, ports::ReplyWriter& out, KindContext& ctx);
// In the Agent kind: "知识库问答“…”" alone, or a citation's "打开“<file>”" of an indexed file.
bool answer_knowledge_command(const std::string& input, ports::ReplyWriter& out, KindContext& ctx);

// Kind "4" (Ai-Agent): a confirm link resumes its run; the provider commands are answered;
// every other text is an Agent task.
void handle_agent_turn(const ports::Turn& turn, ports::ReplyWriter& out, KindContext& ctx);

// Markdown list of what the 指令 kind understands, with buttons.
std::string command_help(const commands::CommandRegistry& commands);

}  // namespace tovak::agents
