// What a server asks of us while one of its tools runs: a form for the user to fill
// (`elicitation/create`) or a request to our model (`sampling/createMessage`). Both are shown in
// the reply of the call that is running (its Agent run or 指令 step) with buttons that send
// "回复MCP表单#<token> …" as a hidden turn; the answer goes back to the server. A server that
// asks while none of its calls runs, a user who declines, a reply that is stopped and the time
// limit all end in the decline answer. What the server writes is outside text in the reply.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "ports/reply_writer.h"

namespace tovak::mcp {

class ServerAsks {
  public:
    // The model a granted sampling request goes to: the messages as the server wrote them.
    using Model =
        std::function<tl::expected<std::string, std::string>(const nlohmann::json& params)>;

    explicit ServerAsks(std::chrono::milliseconds wait_limit = std::chrono::minutes(10))
        : wait_limit_(wait_limit) {}

    // While the returned object lives, what `server` asks is shown in `reply`.
    class Attached {
      public:
        Attached(ServerAsks& asks, std::string server, ports::ReplyWriter& reply);
        ~Attached();
        Attached(const Attached&) = delete;
        Attached& operator=(const Attached&) = delete;

      private:
        ServerAsks& asks_;
        std::string server_;
        ports::ReplyWriter* reply_;
    };

    // `elicitation/create`: {"action": "accept", "content": {…}}, or "decline" / "cancel".
    nlohmann::json elicit(const std::string& server, const nlohmann::json& params);

    // `sampling/createMessage`, for a server the user allowed to ask: shown first, sent to
    // `model` only after the user's click. A refusal text otherwise.
    tl::expected<nlohmann::json, std::string> sample(const std::string& server,
                                                     const nlohmann::json& params,
                                                     const Model& model);

    // The user's hidden turn: true when `input` was one of ours; `reply` says what happened.
    bool answer(const std::string& input, std::string& reply);

  private:
    struct Pending {
        std::string server;
        ports::ReplyWriter* reply = nullptr;
        nlohmann::json fields = nlohmann::json::object();  // the form's properties
        std::vector<std::string> required;
        nlohmann::json content = nlohmann::json::object();
        bool sampling = false;
        std::optional<std::string> decision;  // "accept", "decline", "cancel"
    };

    ports::ReplyWriter* reply_for(const std::string& server);
    void open(const std::string& token, Pending pending, const std::string& shown);
    Pending wait(const std::string& token);
    std::string set_field(Pending& pending, const std::string& name, const std::string& value);

    std::chrono::milliseconds wait_limit_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, std::vector<ports::ReplyWriter*>> attached_;
    std::map<std::string, Pending, std::less<>> pending_;
};

}  // namespace tovak::mcp
