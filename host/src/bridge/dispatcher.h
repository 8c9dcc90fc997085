// The command dispatcher: looks up a named command, decodes its text arguments and runs it,
// synchronously on the calling (main) thread or as a task on the worker pool.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "bridge/host_services.h"
#include "bridge/worker_pool.h"
#include "platform/platform.h"

namespace tovak::bridge {

class Dispatcher;

// What the dispatcher hands to every command it runs.
struct CommandContext {
    HostServices& services;
    Dispatcher& dispatcher;
};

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
    std::function<CommandResult(CommandContext&, const CommandArgs&)> run;
    bool opens_dialog = false;  // a modal dialog: refused while another one is open
};

// A built-in operation of the bridge ({"kind":"builtin","op":…}): it reads its own arguments
// (each says what it lacks in its own words) and settles the reply itself, at once or later on
// the main thread.
struct BuiltinOperation {
    std::string op;
    std::function<void(CommandContext&, const nlohmann::json& args,
                       std::shared_ptr<platform::BridgeReply> reply)>
        run;
};

// Everything the page can call: the named commands and the built-in operations.
struct CommandTable {
    std::vector<Command> commands;
    std::vector<BuiltinOperation> builtins;
};

// The rejection of a dialog requested while another one is open.
inline constexpr const char* kDialogAlreadyOpen = "已有一个对话框打开，请先完成或关闭它";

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
    Dispatcher(CommandTable table, HostServices& services, WorkerPool& pool,
               std::function<void(std::function<void()>)> post_to_main);

    // Runs or starts the command and settles `reply` (at once for unknown names, bad
    // arguments and synchronous commands; later, on the main thread, for asynchronous ones).
    void dispatch(std::string_view name, const nlohmann::json& args,
                  std::shared_ptr<platform::BridgeReply> reply);

    // Runs a built-in operation; an unknown one is rejected.
    void dispatch_builtin(std::string_view op, const nlohmann::json& args,
                          std::shared_ptr<platform::BridgeReply> reply);

    // Runs `work` on the worker pool and settles `reply` with its outcome on the main thread.
    void run_on_pool(std::function<CommandResult()> work,
                     std::shared_ptr<platform::BridgeReply> reply);

    // Runs main-thread work one at a time. A dialog or a clipboard wait spins a nested event
    // loop in which the page's next messages arrive: their work waits in line and runs, in the
    // order of arrival, once the running work has returned. A dialog requested while another
    // is open or waiting is refused with kDialogAlreadyOpen instead of opening on top of it.
    void run_in_turn(bool opens_dialog, std::function<CommandResult()> work,
                     std::shared_ptr<platform::BridgeReply> reply);

  private:
    struct Waiting {
        bool opens_dialog;
        std::function<CommandResult()> work;
        std::shared_ptr<platform::BridgeReply> reply;
    };
    void run_now(Waiting& job);
    CommandContext context() { return CommandContext{services_, *this}; }

    std::map<std::string, Command, std::less<>> commands_;
    std::map<std::string, BuiltinOperation, std::less<>> builtins_;
    HostServices& services_;
    bool running_ = false;
    int dialogs_ = 0;  // open or waiting
    std::deque<Waiting> waiting_;
    WorkerPool& pool_;
    std::function<void(std::function<void()>)> post_to_main_;
};

// Settles `reply` with a command's outcome.
void settle(platform::BridgeReply& reply, const CommandResult& result);

}  // namespace tovak::bridge
