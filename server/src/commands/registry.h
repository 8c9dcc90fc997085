// The command families the 指令 kind understands, and the reading of a whole chain.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "commands/command_family.h"

namespace tovak::commands {

class CommandRegistry {
  public:
    void add(std::unique_ptr<CommandFamily> family);

    CommandFamily* family(std::string_view name) const;
    const std::vector<std::unique_ptr<CommandFamily>>& families() const { return families_; }

    // The steps of `input` in order. nullopt when the first step belongs to no family (not a
    // command at all); an error reply when a step cannot be read or belongs to no family.
    std::optional<tl::expected<std::vector<Step>, std::string>> parse_chain(
        std::string_view input) const;

    // The command list of every family, in the order they were added.
    std::string help() const;

  private:
    ParsedStep parse_step(std::string_view text) const;

    std::vector<std::unique_ptr<CommandFamily>> families_;
};

}  // namespace tovak::commands
