// What an Agent run needs in a test: a temporary home, a scripted tool-calling provider set as
// the current one, the default command registry with saved commands, and the held
// confirmations and paused runs of the server.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>

#include "agents/agent_run.h"
#include "agents_test_support.h"
#include "commands/families/default_registry.h"
#include "commands/families/saved_commands_family.h"
#include "commands/guardrail.h"
#include "providers/openai_client.h"
#include "providers/provider_store.h"
#include "storage/settings.h"
#include "support/fake_services.h"
#include "support/tool_provider.h"

namespace tovak::testing_support {

class AgentRunFixture : public ::testing::Test {
  protected:
    AgentRunFixture()
        : db_(user_data_db()),
          settings_(*db_),
          store_(*db_, settings_),
          client_(store_),
          services_{*db_, client_, providers_, tmp_.path() / "data",
                    ports::UserPlaces::at_home(home())},
          registry_(commands::make_default_registry(services_.places)) {
        EXPECT_TRUE(settings_.init().has_value());
        EXPECT_TRUE(store_.init().has_value());
        commands::add_saved_commands(registry_, *db_, {});
        const auto applied = store_.apply(nlohmann::json{
            {"baseurl", provider_.base_url()},
            {"apikey", "sk-agent"},
            {"textmodel", "tool-model"}}.dump());
        EXPECT_FALSE(applied.reply["apis"].empty()) << applied.reply.dump();
        std::filesystem::create_directories(home() / ".config");
    }

    std::filesystem::path home() const { return tmp_.path() / "home"; }

    TempDir tmp_;
    tovak::testing::ToolProvider provider_;
    std::unique_ptr<storage::Database> db_;
    storage::Settings settings_;
    providers::ProviderStore store_;
    providers::OpenAiClient client_;
    FakeProviders providers_;
    ports::AgentServices services_;
    commands::CommandRegistry registry_;
    commands::Confirmations confirmations_;
    agents::PausedRuns paused_;
};

}  // namespace tovak::testing_support
