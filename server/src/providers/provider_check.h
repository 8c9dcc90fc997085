// Trying a provider when its address or key is saved, so the settings page can say at once
// what is wrong instead of the first chat failing.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "providers/provider_store.h"

namespace tovak::providers {

struct ProviderTry {
    std::optional<std::string> problem;  // what failed, for the user; nullopt when it answered
    std::vector<std::string> models;     // the models it lists, when it lists any
};

// GET {base_url}/models with the key, within a short time: the provider's model list, or what
// failed ("无法连接 …", "API-Key 无效", …).
ProviderTry try_provider(std::string_view base_url, std::string_view api_key,
                         std::chrono::seconds timeout = std::chrono::seconds(4));

// An `apis` POST: applies the payload and, when it changed the current provider's address or
// key, tries the provider. The reply then carries "warn" (what failed) and, when the provider
// lists models, "models" (also remembered for later `apis` GETs).
nlohmann::json save_provider_form(ProviderStore& store, std::string_view payload,
                                  std::chrono::seconds timeout = std::chrono::seconds(4));

}  // namespace tovak::providers
