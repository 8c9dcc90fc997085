/*
 * Takes each page call to its command or built-in operation and settles the reply with the
 * outcome. dispatch finds the command, decodes its arguments and then either runs it in turn on
 * the calling thread or gives it to the pool. running_, waiting_ and dialogs_ are used without a
 * lock, so run_in_turn belongs on the main thread alone; pool tasks leave these fields untouched
 * and send their results back through post_to_main_.
 */
#include "bridge/dispatcher.h"

#include <exception>
#include <utility>

namespace tovak::bridge {

// The result of find is used unchecked, so the key must be one from the command's key list, each
// of which decode_args has made sure is present.
const std::string& CommandArgs::at(std::string_view key) const { return values_.find(key)->second; }

std::string invalid_type_message(const nlohmann::json& value) {
    std::string what;
    switch (value.type()) {
        case nlohmann::json::value_t::null:
            what = "null";
            break;
        case nlohmann::json::value_t::boolean:
            what = "boolean `" + value.dump() + "`";
            break;
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned:
            what = "integer `" + value.dump() + "`";
            break;
        case nlohmann::json::value_t::number_float: {
            std::string number = value.dump();
            // A number written with neither a point nor an exponent would read like an integer, so
            // 3 would become 3.0, while 2.5 and 1e+30 stay as they are.
            if (number.find_first_of(".eE") == std::string::npos) {
                number += ".0";
            }
            what = "floating point `" + number + "`";
            break;
        }
        case nlohmann::json::value_t::array:
            what = "sequence";
            break;
        case nlohmann::json::value_t::object:
            what = "map";
            break;
        default:
            what = "unknown value";
            break;
    }
    return "invalid type: " + what + ", expected a string";
}

tl::expected<CommandArgs, std::string> decode_args(const Command& command,
                                                   const nlohmann::json& args) {
    std::map<std::string, std::string, std::less<>> values;
    // The first key that is missing or not a text, in the order of the list, ends the decoding.
    // Keys that the command does not list are ignored, and a command without keys accepts whatever
    // args holds, even null.
    for (const auto& key : command.keys) {
        const auto reject = [&](const std::string& message) {
            return tl::unexpected("invalid args `" + key + "` for command `" + command.name +
                                  "`: " + message);
        };
        if (!args.is_object() || !args.contains(key)) {
            return reject("command " + command.name + " missing required key " + key);
        }
        const auto& value = args.at(key);
        if (!value.is_string()) {
            return reject(invalid_type_message(value));
        }
        values.emplace(key, value.get<std::string>());
    }
    return CommandArgs(std::move(values));
}

namespace {

// A command that throws has failed; its caller still gets an answer.
CommandResult run_guarded(const Command& command, CommandContext context, const CommandArgs& args) {
    try {
        return command.run(context, args);
    } catch (const std::exception& error) {
        return tl::unexpected(std::string(error.what()));
    }
}

}  // namespace

void settle(platform::BridgeReply& reply, const CommandResult& result) {
    if (result) {
        reply.resolve_json(result->dump());
    } else {
        reply.reject(result.error());
    }
}

Dispatcher::Dispatcher(CommandTable table, HostServices& services, WorkerPool& pool,
                       std::function<void(std::function<void()>)> post_to_main)
    : services_(services), pool_(pool), post_to_main_(std::move(post_to_main)) {
    for (auto& command : table.commands) {
        // The name is copied because the command that holds it is itself moved into the map. Of
        // two entries with the same name, the later one wins.
        auto name = command.name;
        commands_.insert_or_assign(std::move(name), std::move(command));
    }
    for (auto& builtin : table.builtins) {
        auto op = builtin.op;
        builtins_.insert_or_assign(std::move(op), std::move(builtin));
    }
}

void Dispatcher::dispatch(std::string_view name, const nlohmann::json& args,
                          std::shared_ptr<platform::BridgeReply> reply) {
    const auto found = commands_.find(name);
    if (found == commands_.end()) {
        reply->reject("command " + std::string(name) + " not found");
        return;
    }
    // The jobs below keep this reference after dispatch has returned. It stays valid because
    // commands_ is filled in the constructor and not changed by dispatching.
    const Command& command = found->second;
    auto decoded = decode_args(command, args);
    if (!decoded) {
        reply->reject(decoded.error());
        return;
    }
    if (command.runs_on == RunsOn::main_thread) {
        run_in_turn(
            command.opens_dialog,
            [this, &command, args = std::move(*decoded)] {
                return run_guarded(command, context(), args);
            },
            std::move(reply));
        return;
    }
    run_on_pool([this, &command,
                 args = std::move(*decoded)] { return run_guarded(command, context(), args); },
                std::move(reply));
}

void Dispatcher::dispatch_builtin(std::string_view op, const nlohmann::json& args,
                                  std::shared_ptr<platform::BridgeReply> reply) {
    const auto found = builtins_.find(op);
    if (found == builtins_.end()) {
        reply->reject("unknown built-in operation " + std::string(op));
        return;
    }
    // run takes the context by reference, so it needs a named object. That object ends with this
    // call, and an operation that defers work must first take out what it needs, as save_dialog
    // does with the services.
    auto call = context();
    found->second.run(call, args, std::move(reply));
}

void Dispatcher::run_on_pool(std::function<CommandResult()> work,
                             std::shared_ptr<platform::BridgeReply> reply) {
    // The reply moves on to the main thread: it is settled and released there.
    pool_.submit([this, work = std::move(work), reply = std::move(reply)]() mutable {
        auto result = work();
        // The reply is moved, not copied, so the worker is left without a share in it and cannot
        // be the one to release it last.
        post_to_main_(
            [reply = std::move(reply), result = std::move(result)] { settle(*reply, result); });
    });
}

void Dispatcher::run_in_turn(bool opens_dialog, std::function<CommandResult()> work,
                             std::shared_ptr<platform::BridgeReply> reply) {
    // dialogs_ counts dialog jobs that are waiting as well as the one that is open, so a second
    // request is rejected even if the first has not started yet.
    if (opens_dialog && dialogs_ > 0) {
        reply->reject(kDialogAlreadyOpen);
        return;
    }
    if (opens_dialog) ++dialogs_;
    Waiting job{opens_dialog, std::move(work), std::move(reply)};
    // While a job such as a dialog is processing events, further calls can arrive here with
    // running_ still set. They are queued and this inner call returns at once; the outer call's
    // loop runs them later. If B and C arrive while A is open, they run after A, B first, and
    // never inside it.
    if (running_) {
        waiting_.push_back(std::move(job));
        return;
    }
    running_ = true;
    run_now(job);
    while (!waiting_.empty()) {
        // Taken off the queue before it runs, since the job may itself lead to new entries in
        // waiting_; the loop picks those up as well.
        Waiting next = std::move(waiting_.front());
        waiting_.pop_front();
        run_now(next);
    }
    running_ = false;
}

void Dispatcher::run_now(Waiting& job) {
    const CommandResult result = job.work();
    // Counted down before the reply is settled, so a page that asks for the next dialog on
    // receiving this answer is not turned away.
    if (job.opens_dialog) --dialogs_;
    settle(*job.reply, result);
}

}  // namespace tovak::bridge
