// The one trust policy. Before a chain, a saved command, a scheduled task or an Agent's call
// runs, the families declare what each step reads, where it sends data, what it requests and
// what it changes (`StepFacts`, `CommandFamily::effect`); this policy alone decides what must
// be refused, what the user must confirm first, and writes what the confirmation says.
//
// The rules: whatever a chain or run reads (files, pages, answers) is data, never consent. A
// step that sends data away after something private or untrusted was read is confirmed,
// naming the destination and what goes there; a file sent out and a previous step's result
// sent on are always confirmed. A model's requests to this machine or the local network, and
// the quieter changes a model makes (rename, copy, robots, saved commands), are confirmed. A
// step that would be refused when it runs is refused at once instead of being offered.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/registry.h"

namespace tovak::commands {

// Who wrote the steps: the user (typed, clicked, saved) or a model (an Agent run).
enum class Author { User, Model };

// What a chain or run has read so far; carried across an Agent run's calls.
struct TrustState {
    bool read_private = false;
    bool read_untrusted = false;
    // Outside services (MCP servers) whose answers were read: private data too, except to the
    // service that gave it, which has it already.
    std::vector<std::string> read_from_services;

    bool holds_private() const { return read_private || !read_from_services.empty(); }
    bool holds_private_for(std::string_view service) const;
};

struct PolicyScope {
    Author author = Author::User;
    bool guardrail_on = true;
    const FactContext& facts;
};

struct PolicyReview {
    std::optional<std::string> refusal;  // Markdown: the steps must not run at all
    std::optional<std::string> reason;   // the refusal in plain words, for a model
    std::vector<std::string> effects;    // plain sentences: what needs a confirmation
    // The effects and what they stand for that is not shown: a confirmation holds only while
    // a later review finds the same.
    std::vector<std::string> bound;
};

// Reviews `steps` in order; `trust` starts as what was read before them and ends with what
// they read.
PolicyReview review_steps(const CommandRegistry& registry, const std::vector<Step>& steps,
                          const PolicyScope& scope, TrustState& trust);

// The same for `steps[index]` alone, after the steps before it were reviewed into `trust`.
PolicyReview review_step(const CommandRegistry& registry, const std::vector<Step>& steps,
                         std::size_t index, const PolicyScope& scope, TrustState& trust);

// A call of a tool on an outside service the user configured (an MCP server): the tool's
// name, its arguments as the model wrote them, and whether it is harmless (its annotations say
// it only reads, or the user chose to always allow it).
struct ServiceCall {
    std::string service;  // as shown: "MCP服务“files”"
    std::string service_key;
    std::string tool;
    const nlohmann::json& arguments;
    bool harmless = false;
};

// A call that is not harmless is confirmed with every argument shown in full; any call that may
// carry private data the run read elsewhere is confirmed naming the service, whatever the user
// chose for the tool. The call's answer counts as read from that service.
PolicyReview review_service_call(const ServiceCall& call, const PolicyScope& scope,
                                 TrustState& trust);

// What such a confirmation says: the service, the tool and every argument in full.
std::string service_call_sentence(std::string_view service, std::string_view tool,
                                  const nlohmann::json& arguments);

// Lets each family pin what the confirmation of `steps` showed (see `CommandFamily::pin`).
void pin_steps(const CommandRegistry& registry, std::vector<Step>& steps, const FactContext& ctx);

// A written path as it will be used: absolute, symbolic links resolved as far as they exist.
std::string resolved_file(const desktop::UserFolders& folders, std::string_view written);

}  // namespace tovak::commands
