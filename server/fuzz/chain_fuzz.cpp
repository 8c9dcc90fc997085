// libFuzzer target for the 指令 chain reader: splitting a chain into steps, the arguments and
// words of each step, and the default registry reading the whole chain with its continuations.
// Whatever is typed, reading ends in steps, "not a command" or a reply, and never loses a step;
// the trust policy's review of what was read ends in a refusal, confirmations or nothing.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "commands/chain.h"
#include "commands/families/default_registry.h"
#include "commands/trust_policy.h"
#include "storage/database.h"
#include "util/checked_input.h"
#include "util/text.h"

using namespace tovak;

namespace {

void check_step(std::string_view step) {
    if (step.empty() || util::trim(step) != step) std::abort();
    const auto arguments = commands::step_arguments(step);
    for (const auto& argument : arguments) {
        if (step.find(argument) == std::string_view::npos) std::abort();
    }
    const auto first = commands::argument_after(step);
    if (first.has_value() != !arguments.empty()) std::abort();
    if (first && *first != arguments.front()) std::abort();
    if (commands::step_words(step).size() > step.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    // Chains arrive in JSON strings (a message, a saved command, a task): always UTF-8.
    if (!util::is_valid_utf8(input)) return 0;
    // Only parsing runs: the families need no real folders or desktop session.
    static const commands::CommandRegistry registry =
        commands::make_default_registry(ports::UserPlaces{});

    std::size_t kept = 0;
    for (const std::string& step : commands::split_chain(input)) {
        check_step(step);
        kept += step.size();
    }
    if (kept > input.size()) std::abort();

    // Paths are only resolved, never opened: the folders need not exist.
    static const desktop::UserFolders folders{"/nonexistent/fuzz-home",
                                              "/nonexistent/fuzz-home/.config"};
    static const auto db = storage::Database::open_in_memory();
    if (!db) std::abort();

    const auto chain = registry.parse_chain(input);
    if (chain && *chain) {
        if ((*chain)->empty()) std::abort();
        for (const commands::Step& step : **chain) {
            const commands::CommandFamily* family = registry.family(step.family);
            if (family == nullptr || step.source.empty()) std::abort();
        }
        // What the trust policy would refuse or ask, as if a model had written the chain.
        commands::TrustState trust;
        const auto review = commands::review_steps(
            registry, **chain, {commands::Author::Model, true, {folders, **db}}, trust);
        if (review.refusal && review.refusal->empty()) std::abort();
        for (const auto& effect : review.effects) {
            if (effect.empty()) std::abort();
        }
    } else if (chain && (*chain).error().empty()) {
        std::abort();  // a refusal always tells the user something
    }
    return 0;
}
