// Runs the parsed steps of one chain in order, each seeing what the previous one produced.
#pragma once

#include <vector>

#include "commands/registry.h"

namespace tovak::commands {

// Writes every step's answer to `ctx.out`, and stops at the first failing step with a line that
// names the step and the reason. Returns false when a step failed or the reply was cancelled.
bool run_steps(const CommandRegistry& registry, const std::vector<Step>& steps,
               CommandContext& ctx);

// The same inside a running chain: a saved command run as one step of another chain hands its
// result on to the next step.
bool run_steps(const CommandRegistry& registry, const std::vector<Step>& steps, CommandContext& ctx,
               ChainState& state);

}  // namespace tovak::commands
