#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

namespace tovak::storage {
class Database;
}

namespace tovak::chat {

// One input of the page, as the chat engine hands it to an agent.
struct Turn {
    std::string mid;                                           // reply identifier
    std::string input;                                         // text exactly as typed
    std::string ctype;                                         // chat kind "0" … "4"
    int history_count = 0;                                     // `hc`
    bool use_info = false;                                     // `x`
    std::vector<std::pair<std::string, std::string>> history;  // (user, assistant), oldest first
};

// Where an agent writes its reply. Thread-safe. Every change is visible to the page's next
// poll and saved by `mid`; the reply ends (end marker) when the agent handler returns.
// After a cancellation (`cl`, shutdown) writes are ignored, so agents only need to check
// `cancelled()` to stop early.
class ReplyWriter {
  public:
    virtual ~ReplyWriter() = default;

    virtual void append(std::string_view piece) = 0;
    virtual void replace(std::string full_text) = 0;
    virtual std::string text() const = 0;

    // Turns the reply into the HTML form: message text shown in the chat, title and
    // document shown in the HTML result popup.
    virtual void set_html(std::string_view message, std::string_view title,
                          std::string_view html) = 0;

    virtual bool cancelled() const = 0;

    // Called once, from another thread, when the reply is cancelled: lets blocking work
    // (a network read, a folder walk) stop at once. Clear it with an empty function before
    // the objects it refers to go away.
    virtual void set_cancel_hook(std::function<void()> hook) = 0;

    // Keeps this exchange out of the history sent with later turns of the kind
    // (error explanations, confirmations of hidden actions).
    virtual void exclude_from_history() = 0;
};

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

    // One model answer to messages with tool definitions. A client that cannot call tools
    // says so (`no_tool_calling`) instead of answering without them.
    virtual tl::expected<ToolAnswer, ToolChatError> chat_with_tools(
        const ToolRequest& /*request*/, ReplyWriter* /*cancel_source*/) {
        return tl::unexpected(ToolChatError{true, {}});
    }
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
    std::filesystem::path home_dir;  // the user's home folder
    // The plain model relay of kinds "0" and "4": system prompt, `extra_context` (when not
    // empty) as a system message, the turn's history and its input, streamed into the writer.
    std::function<void(const Turn&, ReplyWriter&, std::string_view extra_context)> relay;
};

using AgentHandler = std::function<void(const Turn&, ReplyWriter&, AgentServices&)>;

// Handlers by chat kind. The chat engine registers the relay for "0" and "4" first; agents
// then add "1", "2", "3" and may wrap "0" (find the old handler, set a new one that calls it).
// A kind without a handler gets a short reply saying it is not supported.
class AgentRegistry {
  public:
    void set(std::string ctype, AgentHandler handler);
    const AgentHandler* find(std::string_view ctype) const;

  private:
    std::map<std::string, AgentHandler, std::less<>> handlers_;
};

}  // namespace tovak::chat
