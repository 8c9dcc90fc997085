#include "commands/registry.h"

#include "commands/chain.h"
#include "util/text.h"

namespace tovak::commands {

void CommandRegistry::add(std::unique_ptr<CommandFamily> family) {
    families_.push_back(std::move(family));
}

CommandFamily* CommandRegistry::family(std::string_view name) const {
    for (const auto& family : families_) {
        if (family->name() == name) return family.get();
    }
    return nullptr;
}

ParsedStep CommandRegistry::parse_step(std::string_view text) const {
    for (const auto& family : families_) {
        if (auto parsed = family->parse(text)) {
            // A family may answer with an error; that is returned too and ends the search, as the
            // text was recognised.
            if (*parsed) (*parsed)->family = std::string(family->name());
            return parsed;
        }
    }
    return std::nullopt;
}

std::optional<tl::expected<std::vector<Step>, std::string>> CommandRegistry::parse_chain(
    std::string_view input) const {
    std::vector<Step> steps;
    for (const std::string& text : split_chain(input)) {
        if (!steps.empty()) {
            Step& previous = steps.back();
            if (CommandFamily* owner = family(previous.family)) {
                if (auto continued = owner->continue_step(previous, text)) {
                    if (!*continued) return tl::unexpected(continued->error());
                    previous.source += "，" + text;
                    continue;
                }
            }
        }
        auto parsed = parse_step(text);
        if (!parsed) {
            if (steps.empty()) return std::nullopt;
            std::string reply = "无法理解第" + std::to_string(steps.size() + 1) + "步“" +
                                util::escape_markdown(util::ellipsize(text, 60)) + "”";
            // Most often the step was meant for the family of the step before it: its forms.
            if (const CommandFamily* near = family(steps.back().family)) {
                reply += "\n\n" + std::string(near->name()) + "的写法：\n\n" + near->help();
            }
            return tl::unexpected(reply);
        }
        if (!*parsed) return tl::unexpected(parsed->error());
        Step step = std::move(**parsed);
        step.source = text;
        steps.push_back(std::move(step));
    }
    if (steps.empty()) return std::nullopt;
    return steps;
}

std::string CommandRegistry::help() const {
    std::string out;
    for (const auto& family : families_) {
        out += "**" + std::string(family->name()) + "**\n\n" + family->help() + "\n";
    }
    return out;
}

}  // namespace tovak::commands
