// How the chat engine hands a turn to an agent: the turn, the services agents may use and the
// registry of handlers by chat kind. `agents/` fills the registry, `chat/` calls it.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "ports/model_client.h"
#include "ports/reply_writer.h"
#include "ports/user_places.h"

namespace tovak::storage {
class Database;
}

namespace tovak::ports {

// One input of the page, as the chat engine hands it to an agent.
struct Turn {
    std::string mid;                                           // reply identifier
    std::string input;                                         // text exactly as typed
    std::string ctype;                                         // chat kind "0" … "4"
    int history_count = 0;                                     // `hc`
    bool use_info = false;                                     // `x`
    std::vector<std::pair<std::string, std::string>> history;  // (user, assistant), oldest first
};

// Provider names and switching, for agents that show or change the provider.
class ProviderDirectory {
  public:
    virtual ~ProviderDirectory() = default;
    virtual std::vector<std::string> provider_names() = 0;  // the current one first
    virtual tl::expected<void, std::string> select_provider(std::string_view name) = 0;
};

// What agents may use. Lives as long as the server.
struct AgentServices {
    storage::Database& db;
    ModelClient& model;
    ProviderDirectory& providers;
    std::filesystem::path data_dir;  // the server's data folder
    UserPlaces places;               // the user's folders and desktop session
    // Tells the knowledge base's indexer that its folders changed (one was added).
    std::function<void()> knowledge_changed = {};
};

using AgentHandler = std::function<void(const Turn&, ReplyWriter&, AgentServices&)>;

// Handlers by chat kind: `agents/` sets one for each kind it serves. A kind without a handler
// gets a short reply saying it is not supported.
class AgentRegistry {
  public:
    void set(std::string ctype, AgentHandler handler);
    const AgentHandler* find(std::string_view ctype) const;

  private:
    std::map<std::string, AgentHandler, std::less<>> handlers_;
};

}  // namespace tovak::ports
