// The command dispatcher: looks up a named command, decodes its text arguments and runs it,
// synchronously on the calling (main) thread or as a task on the worker pool.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "bridge/worker_pool.h"
#include "platform/platform.h"

namespace tovak::bridge {

using CommandResult = tl::expected<nlohmann::json, std::string>;

// The decoded arguments of one call, by key; holds exactly the keys the command declares.
class CommandArgs {
  public:
    explicit CommandArgs(std::map<std::string, std::string, std::less<>> values)
        : values_(std::move(values)) {}
    // The text of a declared key (decoding guarantees it is present).
    const std::string& at(std::string_view key) const;

  private:
    std::map<std::string, std::string, std::less<>> values_;
};

enum class RunsOn { main_thread, worker_pool };

struct Command {
    std::string name;
    std::vector<std::string> keys;  // decoded in this order; every key is a required text
    RunsOn runs_on = RunsOn::main_thread;
    std::function<CommandResult(const CommandArgs&)> run;
};

// Decodes the declared keys of `args` as texts; the error is the full rejection text, e.g.
// "invalid args `subdir` for command `save_session_file`: invalid type: integer `4`, expected a
// string".
tl::expected<CommandArgs, std::string> decode_args(const Command& command,
                                                   const nlohmann::json& args);

// The decoder's message for a value that is not a text, worded like the JSON decoder users of
// the bridge know: "invalid type: <what>, expected a string".
std::string invalid_type_message(const nlohmann::json& value);

class Dispatcher {
  public:
    // `post_to_main` hands a settle step back to the main thread (platform::post_to_main_thread
    // in the Host, a queue in tests).
    Dispatcher(std::vector<Command> commands, WorkerPool& pool,
               std::function<void(std::function<void()>)> post_to_main);

    // Runs or starts the command and settles `reply` (at once for unknown names, bad
    // arguments and synchronous commands; later, on the main thread, for asynchronous ones).
    void dispatch(std::string_view name, const nlohmann::json& args,
                  std::shared_ptr<platform::BridgeReply> reply);

  private:
    std::map<std::string, Command, std::less<>> commands_;
    WorkerPool& pool_;
    std::function<void(std::function<void()>)> post_to_main_;
};

// Settles `reply` with a command's outcome.
void settle(platform::BridgeReply& reply, const CommandResult& result);

}  // namespace tovak::bridge
