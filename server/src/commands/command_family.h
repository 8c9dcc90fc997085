// A family of 指令 commands (外部服务, 系统操作, 工具, 文件搜索, …): it reads the steps it knows
// and runs them. The chain runner feeds each step's result to the next through `ChainState`.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "desktop/user_paths.h"
#include "ports/agent_services.h"

namespace tovak::commands {

// One parsed step. `op` and `args` are the family's own vocabulary; `source` keeps the text the
// user typed (all of it, continuations included) for replies, confirmations and the log.
struct Step {
    std::string family;
    std::string op;
    std::map<std::string, std::string, std::less<>> args;
    std::string source;

    const std::string* arg(std::string_view key) const {
        auto found = args.find(key);
        return found == args.end() ? nullptr : &found->second;
    }
};

// What the steps of one chain hand on to each other.
struct ChainState {
    std::optional<std::string> output;          // the text the last step produced
    std::optional<std::filesystem::path> file;  // the file the last step produced or chose
    // Options that hold for the following steps of this chain only (cookies, request headers,
    // certificate checks, …), keyed by the family that sets and reads them.
    std::map<std::string, std::string, std::less<>> options;
};

// The user's folders as a step sees them; `config_home` is the turn's.
inline desktop::UserFolders user_folders(const ports::AgentServices& services,
                                         const std::filesystem::path& config_home) {
    return {services.places.home, config_home, services.places.app_data};
}

// What a step needs from the running turn.
struct CommandContext {
    ports::AgentServices& services;
    ports::ReplyWriter& out;  // for cancellation and streamed answers
    std::chrono::system_clock::time_point now;
    std::filesystem::path config_home;  // where user-dirs.dirs lives
    // A model wrote the step (an Agent run); `confirmed` when the user confirmed this very step.
    // Requests a model starts reach the local network only after a confirmation.
    bool model_started = false;
    bool confirmed = false;

    desktop::UserFolders folders() const { return user_folders(services, config_home); }
};

// Where a step sends data, as the step declares it; the trust policy decides whether the user
// must confirm it and says what is sent.
struct Sending {
    enum class What { Text, File, PreviousResult };
    std::string destination;  // the host, or the robot with its host
    What what = What::Text;
    std::string object;  // the text as written, or the file's full resolved path
    // What else a confirmation binds the step to without showing it (a robot's whole address,
    // whose key the confirmation does not show).
    std::string bound_to = {};
    bool to_model_provider = false;  // the configured provider, not an outside address
    bool to_open_page = false;       // typing into the page the chain opened
};

// What a step does, declared by its family for the trust policy.
struct StepFacts {
    bool reads_private = false;    // a file, records, the clipboard, the screen
    bool reads_untrusted = false;  // a web page, a server's answer, a model's answer
    std::optional<Sending> sends;
    std::optional<std::string> requests_host;  // the host a request goes to (Get, Post)
    // A change a user makes knowingly but a model must have confirmed: rename, copy, a robot.
    std::optional<std::string> quiet_change;
    // Why the step would be refused when it runs: it is refused before anything is offered.
    std::optional<std::string> refused;
};

// What the families may look at while declaring facts.
struct FactContext {
    const desktop::UserFolders& folders;
    storage::Database& db;
};

// A step's answer: Markdown shown to the user. The step updates `ChainState` itself.
struct StepResult {
    std::string markdown;
    // The step already streamed its answer into the reply (a model answer): nothing to add.
    bool streamed = false;
};

// How a family reads one step: not its step at all, a step it starts, or a step it recognises
// but cannot read (the reply says what form it expects).
using ParsedStep = std::optional<tl::expected<Step, std::string>>;
// How a family reads a step that may continue the previous one ("加密“x”" then "加密密钥为“k”").
using Continuation = std::optional<tl::expected<void, std::string>>;

class CommandFamily {
  public:
    virtual ~CommandFamily() = default;

    // The name shown in help and used as `Step::family`.
    virtual std::string_view name() const = 0;

    // Markdown for the command list: one line per command with an action link that fills the
    // input with an example.
    virtual std::string help() const = 0;

    virtual ParsedStep parse(std::string_view text) const = 0;

    // Called with the previous step when it belongs to this family; may change it.
    virtual Continuation continue_step(Step& /*previous*/, std::string_view /*text*/) const {
        return std::nullopt;
    }

    // What the step would change on the user's machine or send away, in one plain sentence
    // (the trust policy shows it), when it is one the user must confirm first; nothing for
    // harmless steps.
    virtual std::optional<std::string> effect(const Step& /*step*/,
                                              const FactContext& /*ctx*/) const {
        return std::nullopt;
    }

    // What the step reads, sends, requests and would refuse; the trust policy decides.
    virtual StepFacts facts(const Step& /*step*/, const FactContext& /*ctx*/) const { return {}; }

    // Fixes in the step what a confirmation showed of things that may change before the click
    // (a saved command's steps, a robot's address), so the click runs exactly that or refuses.
    virtual void pin(Step& /*step*/, const FactContext& /*ctx*/) const {}

    // Why the step must not run at all while the guardrail is on (a shell command); nothing
    // for steps that a confirmation can allow.
    virtual std::optional<std::string> refusal_while_guarded(const Step& /*step*/) const {
        return std::nullopt;
    }

    virtual tl::expected<StepResult, std::string> run(const Step& step, ChainState& state,
                                                      CommandContext& ctx) = 0;
};

}  // namespace tovak::commands
