#pragma once

#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "ports/agent_services.h"
#include "storage/database.h"
#include "storage/settings.h"
#include "util/error.h"

namespace tovak::providers {

inline constexpr std::string_view kLocalProviderName = "本地大模型";
inline constexpr std::string_view kLocalProviderBaseUrl = "http://127.0.0.1:11434/v1";

struct Provider {
    std::string name;
    std::string baseurl;
    std::string apikey;
    std::string textmodel;
    std::string imginfomodel;
    std::string textthink = "1";
    std::string imginfothink = "1";
    std::string voicemodel;
    std::string voicetype;
    std::string imagemodel;
    std::int64_t totaltoken = 0;
};

// Where one chat goes after "{{name}}" borrowing is resolved.
struct ModelTarget {
    std::string provider;  // the provider that serves (and is credited with the tokens)
    std::string baseurl;
    std::string apikey;
    std::string model;  // may be empty: the endpoint's first listed model is used
    bool show_thinking = true;
    std::string voice;  // the voice chosen at the serving provider (speech only)
};

// The voice names offered by the settings page.
const std::vector<std::string>& voice_catalog();

// What the settings page shows for a key: never the key itself.
std::string mask_api_key(std::string_view key);

// The outcome of an `apis` POST payload.
struct ApplyResult {
    nlohmann::json reply;           // the `apis` reply, or {"apis": [], "err": "…"}
    bool endpoint_changed = false;  // the current provider's address or key changed
};

// "{{name}}" → "name"; anything else → nullopt.
std::optional<std::string> borrowed_provider(std::string_view model);

// The named providers (table "providers") and the current choice (setting
// "current_provider"). "本地大模型" always exists.
class ProviderStore : public ports::ProviderDirectory {
  public:
    ProviderStore(storage::Database& db, storage::Settings& settings);

    storage::Result<void> init();

    std::vector<std::string> provider_names() override;
    tl::expected<void, std::string> select_provider(std::string_view name) override;

    Provider current();
    std::optional<Provider> find(std::string_view name);

    // Resolves the current provider's model for the purpose, following "{{name}}" borrowing.
    tl::expected<ModelTarget, util::Error> target_for(ports::ModelPurpose purpose);

    void add_tokens(std::string_view provider, std::int64_t tokens);

    // The `apis` reply: {"apis": [...], "modelinfo": {...}, "voicetypes": [...], "models":
    // [...]}; keys masked, "models" as last remembered for the current provider.
    nlohmann::json describe();

    // Handles an `apis` POST payload: {"name": …} switches (creating a new provider of that
    // name), otherwise the whole form updates the current provider. A posted key equal to the
    // mask of the stored key keeps the stored key.
    ApplyResult apply(std::string_view payload);

    // Whether the provider's model took pictures beside a chat's text when it was last tried;
    // nullopt before the first try.
    std::optional<bool> accepts_pictures(std::string_view provider, std::string_view model);
    void remember_pictures(std::string_view provider, std::string_view model, bool accepts);

    // The model names a provider listed when it was last tried.
    void remember_models(std::string_view provider, const std::vector<std::string>& models);
    std::vector<std::string> remembered_models(std::string_view provider);

  private:
    storage::Result<void> save(const Provider& provider);
    std::string current_name();

    std::recursive_mutex mutex_;
    storage::Database& db_;
    storage::Settings& settings_;
};

}  // namespace tovak::providers
