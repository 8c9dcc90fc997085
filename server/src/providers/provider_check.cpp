/*
 * Tests a provider over HTTP and turns the outcome into text or a model list for the settings
 * reply. save_provider_form() lets the store apply the payload first and goes to the network only
 * when the stored address or key changed. try_provider() asks for the model list once, and
 * listed_models() parses the answer. A failed try does not undo the save; it only adds a warning.
 */
#include "providers/provider_check.h"

#include <httplib.h>

#include "outgoing/http_client.h"
#include "providers/openai_client.h"
#include "util/checked_input.h"
#include "util/log.h"

namespace tovak::providers {

namespace {

constexpr std::size_t kMaxListedModels = 200;

// Anything but an object with a "data" array gives an empty list, so a provider that answers 200
// with an odd body still passes the try.
std::vector<std::string> listed_models(std::string_view body) {
    std::vector<std::string> models;
    const auto json = util::parse_bounded_json(body, 4 * util::kMaxJsonBytes)
                          .value_or(nlohmann::json(nlohmann::json::value_t::discarded));
    if (json.is_discarded() || !json.is_object() || !json.contains("data") ||
        !json["data"].is_array()) {
        return models;
    }
    for (const auto& entry : json["data"]) {
        if (models.size() >= kMaxListedModels) break;
        if (entry.is_object() && entry.contains("id") && entry["id"].is_string()) {
            std::string id = entry["id"].get<std::string>();
            // Entries with an empty id or one over 200 bytes are skipped and do not count towards
            // the cap.
            if (!id.empty() && id.size() <= 200) models.push_back(std::move(id));
        }
    }
    return models;
}

}  // namespace

ProviderTry try_provider(std::string_view base_url, std::string_view api_key,
                         std::chrono::seconds timeout) {
    ProviderTry result;
    const auto endpoint = split_base_url(base_url);
    if (!endpoint) {
        result.problem = "模型服务地址无效：" + std::string(base_url);
        return result;
    }
    httplib::Client client(endpoint->origin);
    client.set_connection_timeout(timeout);
    client.set_read_timeout(timeout);
    client.set_write_timeout(timeout);
    client.set_keep_alive(false);
    outgoing::use_system_certificates(client, endpoint->origin);
    httplib::Headers headers;
    if (!api_key.empty()) headers.emplace("Authorization", "Bearer " + std::string(api_key));

    auto res = client.Get(endpoint->prefix + "/models", headers);
    if (!res) {
        const std::string reason = outgoing::describe_network_error(res.error());
        result.problem = "无法连接 " + std::string(base_url);
        // A plain connection failure is told by the address alone; other transport errors also
        // carry their reason in brackets.
        if (res.error() != httplib::Error::Connection) *result.problem += "（" + reason + "）";
    } else if (res->status == 401 || res->status == 403) {
        result.problem = "API-Key 无效";
    } else if (res->status != 200) {
        result.problem = "模型服务商" + outgoing::describe_http_error(res->status, res->body);
    } else {
        result.models = listed_models(res->body);
    }
    return result;
}

nlohmann::json save_provider_form(ProviderStore& store, std::string_view payload,
                                  std::chrono::seconds timeout) {
    ApplyResult applied = store.apply(payload);
    // Refusals and provider switches also arrive with this flag false, so their replies go back
    // untouched.
    if (!applied.endpoint_changed) return std::move(applied.reply);

    // The try talks to the network, so it runs after the store has let go of its lock.
    const Provider current = store.current();
    ProviderTry tried = try_provider(current.baseurl, current.apikey, timeout);
    if (tried.problem) {
        log::info("provider try failed");
        applied.reply["warn"] = *tried.problem;
    }
    // A list from the old address would only mislead.
    store.remember_models(current.name, tried.models);
    // Replaces the list describe() read before the try; after a failure this is an empty array.
    applied.reply["models"] = tried.models;
    return std::move(applied.reply);
}

}  // namespace tovak::providers
