#pragma once

#include <httplib.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "chat/turn.h"
#include "providers/provider_store.h"

namespace tovak::providers {

struct Endpoint {
    std::string origin;  // "https://host:port"
    std::string prefix;  // path before "/chat/completions", without a trailing "/"
};

std::optional<Endpoint> split_base_url(std::string_view base_url);

inline constexpr const char* kSystemCaBundle = "/etc/ssl/certs/ca-certificates.crt";

// Short Chinese descriptions of a failed provider request, for the texts users see.
std::string describe_network_error(httplib::Error error);
std::string describe_http_error(int status, std::string_view body);

// HTTPS clients check the provider's certificate against the system's bundle.
void use_system_certificates(httplib::Client& client, std::string_view origin);

// The text a user sees when a provider fails: names the provider and base URL and says
// where to change them.
std::string explain_provider_failure(std::string_view provider, std::string_view base_url,
                                     std::string_view reason);

// Appended to what arrived when the provider's stream ended before the answer was complete.
std::string explain_cut_off(std::string_view provider);

// Whether a provider's refusal of a request is about the tool definitions it carried: the
// status servers answer for fields they do not know, and an error text that names tools.
bool refuses_tools(int status, std::string_view body);

// Speaks to the current provider over its OpenAI-compatible API: chats as server-sent events
// (POST {baseurl}/chat/completions), speech and pictures through the media endpoints.
class OpenAiClient : public chat::ModelClient {
  public:
    struct Timeouts {
        std::chrono::seconds connect{10};
        std::chrono::seconds read{300};  // silence allowed between two events
    };

    explicit OpenAiClient(ProviderStore& store);
    OpenAiClient(ProviderStore& store, Timeouts timeouts);

    tl::expected<void, std::string> stream(const chat::ModelRequest& request,
                                           chat::ReplyWriter& out) override;
    tl::expected<std::string, std::string> ask(const chat::ModelRequest& request,
                                               chat::ReplyWriter* cancel_source) override;
    tl::expected<chat::Speech, std::string> generate_speech(
        std::string_view text, chat::ReplyWriter* cancel_source) override;
    tl::expected<chat::MediaFile, std::string> generate_image(
        std::string_view prompt, chat::ReplyWriter* cancel_source) override;
    tl::expected<chat::MediaFile, std::string> edit_image(
        std::string_view request, const std::vector<chat::MediaFile>& pictures,
        chat::ReplyWriter* cancel_source) override;
    tl::expected<chat::ToolAnswer, chat::ToolChatError> chat_with_tools(
        const chat::ToolRequest& request, chat::ReplyWriter* cancel_source) override;

  private:
    ProviderStore& store_;
    Timeouts timeouts_;
};

}  // namespace tovak::providers
