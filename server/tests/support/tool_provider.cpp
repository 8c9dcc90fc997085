/*
 * Plays a chat-completions provider for tests: each POST is recorded, then refused or answered by
 * the current script, and the answer goes out as server-sent events. One function turns an answer
 * into its list of events and another says where the text part ends, which is where the streaming
 * loop runs the after_text hook. The mutex guards the script, the refusal flags and the recorded
 * requests, since tests change and read them while server threads handle requests.
 */
#include "support/tool_provider.h"

#include <httplib.h>

namespace tovak::testing {

namespace {

// Pieces of at most `size` bytes that never cut a UTF-8 character.
std::vector<std::string> pieces(const std::string& text, std::size_t size) {
    // Empty text gives no pieces at all. The size must be at least 1, or the loop would never
    // advance.
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        // This is a first guess that the next loop moves forward past continuation bytes, so a
        // piece can end up longer than size. With size 4, the 12 bytes of 没有脚本 split as 6 and 6.
        // Cutting inside a character would make dump() throw on invalid UTF-8.
        std::size_t end = std::min(text.size(), start + size);
        while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
        out.push_back(text.substr(start, end - start));
        start = end;
    }
    return out;
}

// The finish reason stays null on all but the closing chunk. dump() without an indent escapes
// newlines and yields a single line, which a "data:" frame needs.
std::string chunk(const nlohmann::json& delta, const nlohmann::json& finish = nullptr) {
    return nlohmann::json{
        {"object", "chat.completion.chunk"},
        {"choices", {{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}}}}
        .dump();
}

}  // namespace

std::vector<std::string> tool_answer_events(const ToolProvider::Answer& answer) {
    std::vector<std::string> events;
    events.push_back(chunk({{"role", "assistant"}}));
    for (const auto& piece : pieces(answer.content, 4))
        events.push_back(chunk({{"content", piece}}));
    for (std::size_t i = 0; i < answer.calls.size(); ++i) {
        const auto& call = answer.calls[i];
        const int index = static_cast<int>(i);
        // Only this first piece has the id and name; the later ones are matched to the call by
        // index alone. Ids start at call_1 while indexes start at 0.
        events.push_back(chunk({{"tool_calls",
                                 {{{"index", index},
                                   {"id", "call_" + std::to_string(i + 1)},
                                   {"type", "function"},
                                   {"function", {{"name", call.name}, {"arguments", ""}}}}}}}));
        // The cuts ignore JSON syntax, so a reader has to join the pieces before parsing:
        // {"city":"Rome"} arrives as {"city" then :"Rome" then }.
        for (const auto& piece : pieces(call.arguments.dump(), 7)) {
            events.push_back(chunk(
                {{"tool_calls", {{{"index", index}, {"function", {{"arguments", piece}}}}}}}));
        }
    }
    events.push_back(chunk(nlohmann::json::object(), answer.calls.empty() ? "stop" : "tool_calls"));
    // The usage event has an empty choices array, so a reader must not assume a first choice.
    events.push_back(nlohmann::json{{"choices", nlohmann::json::array()},
                                    {"usage", {{"total_tokens", answer.tokens}}}}
                         .dump());
    events.push_back("[DONE]");
    return events;
}

std::size_t text_event_count(const ToolProvider::Answer& answer) {
    // The 1 is the role event. The piece size must match the one in tool_answer_events, or
    // after_text would run at the wrong place.
    return 1 + pieces(answer.content, 4).size();
}

std::optional<std::string> tool_result(const nlohmann::json& request, const std::string& call_id) {
    std::optional<std::string> found;
    // The loop goes on after a match so that the last one wins; no match gives nullopt.
    for (const auto& message : request.value("messages", nlohmann::json::array())) {
        if (message.value("role", "") == "tool" && message.value("tool_call_id", "") == call_id)
            found = message.value("content", "");
    }
    return found;
}

ToolProvider::ToolProvider() : server_(std::make_unique<httplib::Server>()) {
    server_->Post(R"(/v1/chat/completions)", [this](const httplib::Request& req,
                                                    httplib::Response& res) {
        // With exceptions off, malformed JSON becomes a discarded value, which is still recorded
        // and counted.
        auto body = nlohmann::json::parse(req.body, nullptr, false);
        Script script;
        bool refuse = false;
        bool refuse_pictures = false;
        int number = 0;
        {
            // Everything is copied under the lock and used after it, so a script may block or call
            // set_script() and requests() without a deadlock.
            std::lock_guard lock(mutex_);
            requests_.push_back(body);
            number = static_cast<int>(requests_.size());
            script = script_;
            refuse = refuse_tools_;
            refuse_pictures = refuse_pictures_;
        }
        // The raw body is searched with the quotes included, so a mention inside a message, where
        // quotes are escaped, does not match.
        if (refuse_pictures && req.body.find("\"image_url\"") != std::string::npos) {
            res.status = 400;
            res.set_content(
                R"({"error":{"message":"Invalid content type. image_url is only supported by certain models.","type":"invalid_request_error"}})",
                "application/json");
            return;
        }
        if (refuse && body.contains("tools")) {
            res.status = 400;
            res.set_content(
                R"({"error":{"message":"Unrecognized request argument supplied: tools","type":"invalid_request_error"}})",
                "application/json");
            return;
        }
        const Answer answer = script ? script(body, number) : Answer{"没有脚本", {}};
        // Shared ownership keeps the events alive, since the content provider runs after this
        // handler has returned.
        auto events = std::make_shared<std::vector<std::string>>(tool_answer_events(answer));
        const std::size_t text_end = text_event_count(answer);
        res.set_chunked_content_provider(
            "text/event-stream", [events, text_end, after_text = answer.after_text](
                                     std::size_t, httplib::DataSink& sink) {
                for (std::size_t i = 0; i < events->size(); ++i) {
                    // The finish event always follows the text, so this index is reached even when
                    // the answer has no calls.
                    if (i == text_end && after_text) after_text();
                    const std::string frame = "data: " + (*events)[i] + "\n\n";
                    if (!sink.write(frame.data(), frame.size())) return false;
                }
                sink.done();
                return true;
            });
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::yield();
}

ToolProvider::~ToolProvider() {
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string ToolProvider::base_url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/v1";
}

void ToolProvider::set_script(Script script) {
    // A request already being answered keeps the script it copied.
    std::lock_guard lock(mutex_);
    script_ = std::move(script);
}

void ToolProvider::refuse_tools() {
    std::lock_guard lock(mutex_);
    refuse_tools_ = true;
}

void ToolProvider::refuse_pictures() {
    std::lock_guard lock(mutex_);
    refuse_pictures_ = true;
}

std::vector<nlohmann::json> ToolProvider::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

}  // namespace tovak::testing
