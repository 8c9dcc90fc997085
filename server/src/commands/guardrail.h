// The safety guardrail of the 指令 kind. A command chain can come from a pasted text or a
// model's suggestion as easily as from the user's intent, so while the guardrail is on (the
// default) a chain with a step that deletes, overwrites, moves many files, shuts down or sends
// files away does not run: the reply lists what would happen and offers a one-time link that
// runs exactly that chain. Steps that must never run under the guardrail (a shell command)
// refuse the whole chain.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "commands/held_tokens.h"
#include "commands/registry.h"
#include "storage/database.h"

namespace tovak::commands {

// The state is a server setting; anything but an explicit "off" (also an unreadable
// database) counts as on.
bool guardrail_enabled(storage::Database& db);
tl::expected<void, std::string> set_guardrail(storage::Database& db, bool on);

// Chains held for confirmation, each behind a random single-use token (128 bits) that expires.
// Thread-safe; lives as long as the server (a restart forgets every held chain).
class Confirmations {
  public:
    static constexpr std::chrono::minutes kLifetime{5};
    static constexpr std::size_t kMaxHeld = 64;

    // Holds `steps` and returns the token; the oldest held chain goes when too many wait. Fails
    // only when the system has no random bytes to give.
    tl::expected<std::string, std::string> hold(std::vector<Step> steps,
                                                std::chrono::system_clock::time_point now);

    // The held chain, once: the token is spent whether or not it had expired.
    std::optional<std::vector<Step>> redeem(std::string_view token,
                                            std::chrono::system_clock::time_point now);

  private:
    HeldTokens<std::vector<Step>> held_{kMaxHeld, kLifetime};
};

// The text a confirm link sends ("确认执行#<token>"), and the token in such a text.
std::string confirmation_command(std::string_view token);
std::optional<std::string> confirmation_token(std::string_view input);

// The reply that holds a chain: what will happen (each effect with its invisible characters
// written out), and the confirm link.
std::string confirmation_request(const std::vector<std::string>& effects, std::string_view token);

// How to turn the guardrail off, for refusals.
std::string how_to_turn_guardrail_off();

}  // namespace tovak::commands
