/*
 * Turns a chat turn into a list of messages with roles, streams the model's answer into the reply,
 * and reports a failed stream inside that same reply.
 */
#include "agents/relay.h"

#include "desktop/attached_pictures.h"

namespace tovak::agents {
namespace {

std::vector<ports::ChatMessage> relay_messages(const ports::Turn& turn,
                                               std::string_view extra_context,
                                               const desktop::UserFolders& folders) {
    std::vector<ports::ChatMessage> messages;
    messages.push_back({"system", std::string(kSystemPrompt)});
    if (!extra_context.empty()) messages.push_back({"system", std::string(extra_context)});
    for (const auto& [user, assistant] : turn.history) {
        messages.push_back({"user", user});
        messages.push_back({"assistant", assistant});
    }
    // Only the current input carries pictures; earlier turns are sent as text alone.
    messages.push_back({"user", turn.input, desktop::attached_pictures(turn.input, folders)});
    return messages;
}

}  // namespace

void relay_to_model(const ports::Turn& turn, ports::ReplyWriter& out, ports::ModelClient& model,
                    std::string_view extra_context, const desktop::UserFolders& folders) {
    ports::ModelRequest request;
    request.messages = relay_messages(turn, extra_context, folders);
    auto streamed = model.stream(request, out);
    // A cancelled reply keeps what it has, with no error text added.
    if (streamed || out.cancelled()) return;
    const std::string so_far = out.text();
    // The blank line sets the explanation apart from a partly streamed answer.
    out.append(so_far.empty() ? streamed.error() : "\n\n" + streamed.error());
    // Reached only after a failure that was not a cancellation.
    out.exclude_from_history();
}

}  // namespace tovak::agents
