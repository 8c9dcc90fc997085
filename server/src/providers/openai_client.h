#pragma once

#include <httplib.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "ports/model_client.h"
#include "providers/provider_store.h"

namespace tovak::providers {

struct Endpoint {
    std::string origin;  // "https://host:port"
    std::string prefix;  // path before "/chat/completions", without a trailing "/"
};

std::optional<Endpoint> split_base_url(std::string_view base_url);

// Why the current provider has no model for a request (ProviderStore::target_for).
std::string describe_target_error(const util::Error& error);

// The text a user sees when a provider fails: names the provider and base URL and says
// where to change them.
std::string explain_provider_failure(std::string_view provider, std::string_view base_url,
                                     std::string_view reason);

// Appended to what arrived when the provider's stream ended before the answer was complete.
std::string explain_cut_off(std::string_view provider);

// Whether a provider's refusal of a request is about the tool definitions it carried: the
// status servers answer for fields they do not know, and an error text that names tools.
bool refuses_tools(int status, std::string_view body);

// Whether a refusal is about pictures sent beside a chat's text (a model that reads none).
bool refuses_pictures(int status, std::string_view body);

// Speaks to the current provider over its OpenAI-compatible API: chats as server-sent events
// (POST {baseurl}/chat/completions), speech and pictures through the media endpoints.
class OpenAiClient : public ports::ModelClient {
  public:
    struct Timeouts {
        std::chrono::seconds connect{10};
        std::chrono::seconds read{300};  // silence allowed between two events
    };

    explicit OpenAiClient(ProviderStore& store);
    OpenAiClient(ProviderStore& store, Timeouts timeouts);

    tl::expected<void, std::string> stream(const ports::ModelRequest& request,
                                           ports::ReplyWriter& out) override;
    tl::expected<std::string, std::string> ask(const ports::ModelRequest& request,
                                               ports::ReplyWriter* cancel_source) override;
    tl::expected<ports::Speech, std::string> generate_speech(
        std::string_view text, ports::ReplyWriter* cancel_source) override;
    tl::expected<ports::MediaFile, std::string> generate_image(
        std::string_view prompt, ports::ReplyWriter* cancel_source) override;
    tl::expected<ports::MediaFile, std::string> edit_image(
        std::string_view request, const std::vector<ports::MediaFile>& pictures,
        ports::ReplyWriter* cancel_source) override;
    tl::expected<ports::ToolAnswer, ports::ToolChatError> chat_with_tools(
        const ports::ToolRequest& request, ports::ReplyWriter* cancel_source) override;
    // POST {base}/embeddings of the current provider, with the model named.
    tl::expected<std::vector<std::vector<float>>, std::string> embed(
        const std::vector<std::string>& texts, std::string_view model,
        ports::ReplyWriter* cancel_source) override;

  private:
    ProviderStore& store_;
    Timeouts timeouts_;
};

}  // namespace tovak::providers
