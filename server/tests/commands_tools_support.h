// Runs 工具 chains the way the 指令 kind does, in a temporary home.
#pragma once

#include "agents_test_support.h"
#include "commands/families/tools_family.h"
#include "commands/registry.h"
#include "commands/runner.h"
#include "commands/trust_policy.h"

namespace tovak::testing_support {

// Runs or inspects one chain of text against a registry that holds only the 工具 family. run()
// parses and executes it, parse() stops after reading it, and effects() puts the parsed steps
// through the trust review without executing them. All calls on one instance share its temporary
// home and database, so a file written by one run is there for the next.
class ToolsChain {
  public:
    explicit ToolsChain(commands::ToolsSettings settings = {}) {
        home_ = dir_.path() / "home";
        std::filesystem::create_directories(home_ / "Desktop");
        auto family = commands::make_tools_family(std::move(settings));
        // Taken before the move below, because the registry owns the family afterwards and the
        // local pointer is then empty.
        family_ = family.get();
        registry_.add(std::move(family));
    }

    // The reply to `input`; the steps must parse.
    std::string run(std::string_view input) {
        FakeWriter out;
        ports::AgentServices services{
            *db_, model_, providers_, {}, ports::UserPlaces::at_home(home_)};
        commands::CommandContext ctx{services, out, std::chrono::system_clock::now(),
                                     home_ / ".config"};
        // The result has two levels: empty when no family takes the text, an error when a family
        // takes it but the form is wrong. Both must be ruled out before the steps are read.
        auto steps = registry_.parse_chain(input);
        EXPECT_TRUE(steps && *steps) << input << ": " << (steps && !*steps ? steps->error() : "");
        if (steps && *steps) commands::run_steps(registry_, **steps, ctx);
        return out.shown();
    }

    std::vector<commands::Step> parse(std::string_view input) const {
        auto steps = registry_.parse_chain(input);
        EXPECT_TRUE(steps && *steps) << input;
        // EXPECT does not leave the function, so a failed parse goes on as an empty list.
        return steps && *steps ? **steps : std::vector<commands::Step>{};
    }

    const std::filesystem::path& home() const { return home_; }
    commands::CommandFamily& family() { return *family_; }
    const commands::CommandRegistry& registry() const { return registry_; }

    // What the trust policy asks the user to confirm before the chain runs.
    std::vector<std::string> effects(std::string_view input) {
        const desktop::UserFolders folders{home_, home_ / ".config"};
        const commands::FactContext facts{folders, *db_};
        commands::TrustState trust;
        return commands::review_steps(registry_, parse(input),
                                      {commands::Author::User, true, facts}, trust)
            .effects;
    }

  private:
    TempDir dir_;
    std::filesystem::path home_;
    commands::CommandRegistry registry_;
    commands::CommandFamily* family_ = nullptr;
    std::unique_ptr<storage::Database> db_ = user_data_db();
    FakeModel model_;
    FakeProviders providers_;
};

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace tovak::testing_support
