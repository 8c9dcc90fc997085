// Agent runs: the model is given the tools (agent_tools.h), calls them step by step, sees
// their results and goes on until it answers. The reply shows one fold per step and then the
// answer. A run is bounded by steps, working time and tokens; a step the guardrail wants
// confirmed pauses the run behind a single-use "确认执行#<token>" link, and confirming resumes
// that same run.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "commands/guardrail.h"
#include "commands/registry.h"
#include "commands/trust_policy.h"
#include "mcp/mcp_service.h"
#include "ports/agent_services.h"

namespace tovak::agents {

struct RunLimits {
    int max_steps = 30;
    std::chrono::steady_clock::duration max_time = std::chrono::minutes(15);
    std::int64_t max_tokens = 400'000;
};

struct AgentTask {
    std::string text;
    bool debug = false;  // the folds hold the whole arguments and results
};

// "执行Agent任务“…”" or "调试模式执行Agent任务“…”"; with `any_text` (the Ai-Agent kind) any other
// text is a task as it stands.
std::optional<AgentTask> agent_task(std::string_view input, bool any_text);

// Where a run stands between two model answers; what a paused run keeps.
struct RunState {
    AgentTask task;
    std::vector<ports::ChatMessage> messages;
    std::vector<ports::ToolCall> calls;  // of the model's last answer
    std::size_t next_call = 0;           // the first of them not run yet
    int steps = 0;
    int model_answers = 0;
    std::int64_t tokens = 0;
    std::chrono::steady_clock::duration worked{};  // while running, not while paused
    commands::TrustState trust;                    // what the run's calls have read so far
    std::vector<std::string> confirmed_binding;    // what the pause's confirmation held to
};

// Runs paused for a confirmation, each behind a random single-use token that expires like the
// guardrail's held chains. Thread-safe.
class PausedRuns {
  public:
    static constexpr std::size_t kMaxHeld = 16;

    tl::expected<std::string, std::string> hold(RunState state,
                                                std::chrono::system_clock::time_point now);
    // The run, once: the token is spent whether or not it had expired. nullopt also for a
    // token that was never a run's.
    std::optional<RunState> redeem(std::string_view token,
                                   std::chrono::system_clock::time_point now);
    bool holds(std::string_view token) const;

  private:
    commands::HeldTokens<RunState> held_{kMaxHeld, commands::Confirmations::kLifetime};
};

struct AgentRunContext {
    ports::AgentServices& services;
    const commands::CommandRegistry& commands;
    PausedRuns& paused;
    std::filesystem::path config_home;
    std::chrono::system_clock::time_point now;
    RunLimits limits = {};
    // The clock of working time; tests move it on their own.
    std::function<std::chrono::steady_clock::time_point()> clock = std::chrono::steady_clock::now;
    mcp::McpService* mcp = nullptr;  // the user's MCP servers, whose tools the run offers
};

// Starts a run for the task; `history` (oldest first) goes before it as earlier exchanges.
void run_agent_task(const AgentTask& task,
                    const std::vector<std::pair<std::string, std::string>>& history,
                    ports::ReplyWriter& out, AgentRunContext& ctx);

// Resumes the run paused behind `token`, running the confirmed step first. False (nothing
// written) when the token is not a paused run's.
bool resume_agent_run(std::string_view token, ports::ReplyWriter& out, AgentRunContext& ctx);

}  // namespace tovak::agents
