// The page builds its palettes' shared examples from protocol/palette-examples.json; every
// family's help must show each of its examples there as the same link.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "agents_test_support.h"
#include "commands/families/default_registry.h"
#include "commands/families/mcp_family.h"
#include "ports/user_places.h"
#include "support/fake_mcp.h"
#include "util/text.h"

namespace tovak::commands {
namespace {

TEST(SharedVectors, EveryFamilysHelpShowsItsPaletteExamples) {
    std::ifstream in(std::string(TOVAK_SOURCE_DIR) + "/protocol/palette-examples.json");
    const auto families = nlohmann::json::parse(in);
    ASSERT_TRUE(families.is_object() && !families.empty());
    // Every family of the running server: the default ones and the MCP family app/ adds.
    CommandRegistry registry = make_default_registry(ports::UserPlaces{});
    const auto db = testing_support::user_data_db();
    testing_support::FakeToolServers servers;
    mcp::ServerAsks asks;
    mcp::McpService mcp_service(*db, servers, asks, mcp_root_rule(ports::UserPlaces{}));
    add_mcp_family(registry, mcp_service);
    for (const auto& [name, examples] : families.items()) {
        const CommandFamily* family = registry.family(name);
        ASSERT_NE(family, nullptr) << "no family " << name;
        const std::string help = family->help();
        for (const auto& [label, text] : examples.items()) {
            const std::string input = util::action_link(label, "input", text.get<std::string>());
            const std::string submit = util::action_link(label, "submit", text.get<std::string>());
            EXPECT_TRUE(help.find(input) != std::string::npos ||
                        help.find(submit) != std::string::npos)
                << name << " does not show " << label << " as " << text << " in:\n"
                << help;
        }
    }
}

}  // namespace
}  // namespace tovak::commands
