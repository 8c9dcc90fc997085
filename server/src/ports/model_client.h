// The model provider as the rest of the server sees it: `providers/` implements ModelClient,
// agents and commands call it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "ports/reply_writer.h"

namespace tovak::ports {

// A function the model asked to call: `arguments` is the JSON text it wrote.
struct ToolCall {
    std::string id;
    std::string name;
    std::string arguments;
};

struct ChatMessage {
    std::string role;  // "system", "user", "assistant" or "tool"
    std::string content;
    // Pictures sent with the text ("data:" URLs), for the picture-understanding model.
    std::vector<std::string> image_urls = {};
    std::vector<ToolCall> tool_calls = {};  // an assistant message that called tools
    std::string tool_call_id = {};          // a "tool" message: the call it answers
};

// A function offered to the model: `parameters` is a JSON schema (text).
struct ToolDefinition {
    std::string name;
    std::string description;
    std::string parameters;
};

struct ToolRequest {
    std::vector<ChatMessage> messages;
    std::vector<ToolDefinition> tools;
    // The answer's text as it arrives, piece by piece (reasoning left out), while the calls are
    // still being joined; the whole text also comes back in the answer.
    std::function<void(std::string_view)> on_text = {};
};

// One answer of a model that may call tools: its text and the calls, joined from the stream.
struct ToolAnswer {
    std::string content;
    std::vector<ToolCall> calls;
    std::int64_t tokens = 0;  // as the provider counted them, else estimated from the sizes
};

struct ToolChatError {
    bool no_tool_calling = false;  // the provider or model refused the tool definitions
    std::string message;           // the text to show, for other failures
    std::string provider = {};
    std::string model = {};
};

// Which of the provider's models serves a request.
enum class ModelPurpose { Text, ImageUnderstanding, Speech, ImageGeneration };

struct ModelRequest {
    std::vector<ChatMessage> messages;
    ModelPurpose purpose = ModelPurpose::Text;
};

// A file a model produced (speech, a picture), or a picture handed to one.
struct MediaFile {
    std::string bytes;
    std::string content_type;  // as the provider or the file's first bytes say
};

struct Speech {
    MediaFile audio;
    std::string voice;  // the voice it was spoken in
};

// The current provider's models. Failures come back as the text to show the user:
// plain Chinese naming the base URL that failed and where to change it.
class ModelClient {
  public:
    virtual ~ModelClient() = default;

    // Streams the answer into `out` (appending); reasoning becomes the thinking fold.
    virtual tl::expected<void, std::string> stream(const ModelRequest& request,
                                                   ReplyWriter& out) = 0;

    // One question; the whole answer without reasoning. With `cancel_source`, the request
    // stops when that reply is cancelled.
    virtual tl::expected<std::string, std::string> ask(const ModelRequest& request,
                                                       ReplyWriter* cancel_source = nullptr) = 0;

    // The text read aloud by the speech model in the voice chosen in the settings.
    virtual tl::expected<Speech, std::string> generate_speech(std::string_view text,
                                                              ReplyWriter* cancel_source) = 0;

    // A picture drawn by the image model from the description.
    virtual tl::expected<MediaFile, std::string> generate_image(std::string_view prompt,
                                                                ReplyWriter* cancel_source) = 0;

    // A new picture made by the image model from the given ones and the request (one picture:
    // an edit; several: a merge).
    virtual tl::expected<MediaFile, std::string> edit_image(std::string_view request,
                                                            const std::vector<MediaFile>& pictures,
                                                            ReplyWriter* cancel_source) = 0;

    // The embedding model's vectors for the texts, one per text in order. A provider without
    // an embeddings endpoint answers the text to show.
    virtual tl::expected<std::vector<std::vector<float>>, std::string> embed(
        const std::vector<std::string>& /*texts*/, std::string_view /*model*/,
        ReplyWriter* /*cancel_source*/) {
        return tl::unexpected(std::string("当前的模型服务商不提供向量（embeddings）接口"));
    }

    // One model answer to messages with tool definitions. A client that cannot call tools
    // says so (`no_tool_calling`) instead of answering without them.
    virtual tl::expected<ToolAnswer, ToolChatError> chat_with_tools(
        const ToolRequest& /*request*/, ReplyWriter* /*cancel_source*/) {
        return tl::unexpected(ToolChatError{true, {}});
    }
};

}  // namespace tovak::ports
