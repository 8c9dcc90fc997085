#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace tovak::testing {

// An OpenAI-compatible provider on a free loopback port whose answers come from a script that
// sees each request: text, tool calls or both, streamed the way real servers do: the text in
// small pieces, each call as a first piece with its id and name and then its arguments' JSON
// text cut into pieces of a few characters, all by index, then the finish reason, the usage
// and "[DONE]".
class ToolProvider {
  public:
    struct Call {
        std::string name;
        nlohmann::json arguments;
    };
    struct Answer {
        std::string content;
        std::vector<Call> calls;
        std::int64_t tokens = 100;
        // Runs on the provider's thread once the text has been sent and before the calls are:
        // a test holds the answer there to look at what arrived so far.
        std::function<void()> after_text = {};
    };
    // `number` counts the requests from 1.
    using Script = std::function<Answer(const nlohmann::json& request, int number)>;

    ToolProvider();
    ~ToolProvider();

    std::string base_url() const;  // "http://127.0.0.1:<port>/v1"
    void set_script(Script script);
    // Answers every chat request like a server that does not know the "tools" field.
    void refuse_tools();
    // Answers a request that carries a picture like a server whose model reads only text.
    void refuse_pictures();
    std::vector<nlohmann::json> requests() const;

  private:
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mutex_;
    Script script_;
    bool refuse_tools_ = false;
    bool refuse_pictures_ = false;
    std::vector<nlohmann::json> requests_;
};

// The events of one answer as the provider streams them (also for parser tests).
std::vector<std::string> tool_answer_events(const ToolProvider::Answer& answer);
// How many of those events carry the answer's role and text, the first of them.
std::size_t text_event_count(const ToolProvider::Answer& answer);

// The result the run sent back for the call with that id, from a request's messages (the
// latest, as every answer numbers its calls from call_1).
std::optional<std::string> tool_result(const nlohmann::json& request, const std::string& call_id);

}  // namespace tovak::testing
