/*
 * Builds the table of what the page may call, in two kinds that settle differently. A named
 * command declares its keys and thread, gets arguments already decoded and returns a
 * CommandResult, which the dispatcher turns into the reply. A built-in operation gets the raw JSON
 * and the reply itself, so it checks its own arguments and must settle or hand on the reply on
 * every path. The operations share one piece of state, the writable paths: a save dialog adds the
 * chosen file, and the file writes accept only paths found there, so the dialog has to come first.
 */
#include "bridge/command_table.h"

#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "bridge/error_text.h"
#include "clipboard/clipboard.h"
#include "platform/platform.h"

namespace tovak::bridge {

namespace {

// A service's outcome as a command result: its value as JSON (null for none) or the page's
// text for its error.
template <typename T, typename E>
CommandResult as_json(tl::expected<T, E> outcome) {
    if (!outcome) {
        // The choice is made at compile time because page_text accepts only a HostError; an error
        // of another type must already be the text for the page and is moved through as it is.
        if constexpr (std::is_same_v<E, HostError>) {
            return tl::unexpected(page_text(outcome.error()));
        } else {
            return tl::unexpected(std::move(outcome.error()));
        }
    }
    // A void outcome holds no value to dereference, so success is reported as JSON null.
    if constexpr (std::is_void_v<T>) {
        return nullptr;
    } else {
        return nlohmann::json(std::move(*outcome));
    }
}

// The lambdas capture nothing and reach the services through the context at call time, so the
// table can be built before the services exist. A key read with args.at must also stand in the
// command's key list, since CommandArgs holds the declared keys and no others.
std::vector<Command> named_commands() {
    std::vector<Command> commands;
    commands.push_back(Command{"get_mk",
                               {},
                               RunsOn::main_thread,
                               [](CommandContext& context, const CommandArgs&) -> CommandResult {
                                   return context.services.request_key.get();
                               }});
    // The null answer only says that start() has returned; the reply carries nothing about how the
    // start went.
    commands.push_back(Command{"server_start",
                               {},
                               RunsOn::main_thread,
                               [](CommandContext& context, const CommandArgs&) -> CommandResult {
                                   context.services.server.start();
                                   return nullptr;
                               }});
    // The session file commands run on the worker pool, so slow disk access does not hold up the
    // main thread and its window. Keys are decoded in the order listed: if both "content" and
    // "subdir" are missing, the rejection names "content".
    commands.push_back(
        Command{"save_session_file",
                {"content", "sessionid", "subdir"},
                RunsOn::worker_pool,
                [](CommandContext& context, const CommandArgs& args) -> CommandResult {
                    return as_json(context.services.sessions.save(
                        args.at("content"), args.at("sessionid"), args.at("subdir")));
                }});
    commands.push_back(Command{
        "read_session_file",
        {"sessionid", "subdir"},
        RunsOn::worker_pool,
        [](CommandContext& context, const CommandArgs& args) -> CommandResult {
            return as_json(context.services.sessions.read(args.at("sessionid"), args.at("subdir")));
        }});
    // Takes the same keys as read_session_file but goes to a different method of the store, so the
    // two are not interchangeable.
    commands.push_back(
        Command{"read_file",
                {"sessionid", "subdir"},
                RunsOn::worker_pool,
                [](CommandContext& context, const CommandArgs& args) -> CommandResult {
                    return as_json(context.services.sessions.read_file(args.at("sessionid"),
                                                                       args.at("subdir")));
                }});
    commands.push_back(
        Command{"clear_session_dir",
                {"subdir"},
                RunsOn::worker_pool,
                [](CommandContext& context, const CommandArgs& args) -> CommandResult {
                    return as_json(context.services.sessions.clear(args.at("subdir")));
                }});
    commands.push_back(
        Command{"delete_session_file",
                {"sessionid", "subdir"},
                RunsOn::worker_pool,
                [](CommandContext& context, const CommandArgs& args) -> CommandResult {
                    return as_json(
                        context.services.sessions.remove(args.at("sessionid"), args.at("subdir")));
                }});
    commands.push_back(Command{"open_file_dialog",
                               {},
                               RunsOn::main_thread,
                               [](CommandContext& context, const CommandArgs&) -> CommandResult {
                                   // A cancelled dialog is passed on as nullopt, which leaves it
                                   // to chosen_file_result to decide what the page is told.
                                   // dialog.save differs: it answers a cancel with null itself.
                                   const auto chosen = context.services.window.open_dialog();
                                   return as_json(clipboard::chosen_file_result(
                                       chosen ? std::optional(chosen->string()) : std::nullopt));
                               },
                               true});
    // Uses the clipboard connection directly, without the mutex that guards file lists, so it has
    // to stay on the main thread. The environment is read anew for each call.
    commands.push_back(Command{"get_pasted_image",
                               {},
                               RunsOn::main_thread,
                               [](CommandContext& context, const CommandArgs&) -> CommandResult {
                                   return as_json(clipboard::save_pasted_image(
                                       context.services.clipboard_access,
                                       clipboard::current_pasted_image_environment()));
                               }});
    // The page clears its own storage and cookies before it calls this.
    commands.push_back(Command{"clear_cache",
                               {},
                               RunsOn::main_thread,
                               [](CommandContext&, const CommandArgs&) -> CommandResult {
                                   return as_json(platform::clear_web_caches());
                               }});
    commands.push_back(Command{"get_pasted_file_paths",
                               {},
                               RunsOn::main_thread,
                               [](CommandContext& context, const CommandArgs&) -> CommandResult {
                                   return as_json(context.services.clipboard.pasted_file_paths());
                               }});
    return commands;
}

// ---- built-in operations -----------------------------------------------------------------------

// The text of `key`, or nullopt when absent or not a text.
std::optional<std::string> text_arg(const nlohmann::json& args, const char* key) {
    // The order of the tests matters: indexing a const JSON value needs an object that has the
    // key. For example {"path": 4} gives nullopt, while {"path": ""} gives an empty text that
    // counts as present.
    if (!args.is_object() || !args.contains(key) || !args[key].is_string()) {
        return std::nullopt;
    }
    return args[key].get<std::string>();
}

std::string missing_text(std::string_view op, const char* key) {
    return std::string(op) + ": `" + key + "` must be a string";
}

// Reads the options leniently, because a dialog can open without them: a missing or mistyped part
// falls back to empty or is skipped, and nothing is rejected. With filters [{"name": "Text",
// "extensions": ["txt", 4]}, 7] the dialog gets one filter, "Text" with "txt".
platform::SaveDialogOptions save_options(const nlohmann::json& args) {
    platform::SaveDialogOptions options;
    options.default_path = text_arg(args, "defaultPath").value_or("");
    if (args.is_object() && args.contains("filters") && args["filters"].is_array()) {
        for (const auto& filter : args["filters"]) {
            if (!filter.is_object()) {
                continue;
            }
            platform::FileFilter parsed{text_arg(filter, "name").value_or(""), {}};
            if (filter.contains("extensions") && filter["extensions"].is_array()) {
                for (const auto& extension : filter["extensions"]) {
                    if (extension.is_string()) {
                        parsed.extensions.push_back(extension.get<std::string>());
                    }
                }
            }
            options.filters.push_back(std::move(parsed));
        }
    }
    return options;
}

// Goes through run_in_turn as a dialog, so it is refused while another is open or waiting, and the
// work may start only after this function has returned. The options are therefore parsed now and
// captured by value, and the lambda refers to the services, not to the context or args, which may
// be gone by then.
void save_dialog(CommandContext& context, const nlohmann::json& args,
                 std::shared_ptr<platform::BridgeReply> reply) {
    context.dispatcher.run_in_turn(
        true,
        [&services = context.services, options = save_options(args)]() -> CommandResult {
            const auto chosen = services.window.save_dialog(options);
            // Cancelling is a normal outcome: the call resolves with null and no path becomes
            // writable.
            if (!chosen) return nullptr;
            const std::string path = chosen->string();
            // Recorded before the page learns the path, so a write sent right after the reply
            // already finds it. The same text is stored and returned; the page should send it back
            // unchanged.
            services.writable_paths.allow(path);
            return path;
        },
        std::move(reply));
}

// Writes a file the user picked in the save dialog, on the worker pool.
void write_file(std::string_view op, CommandContext& context, const nlohmann::json& args,
                std::shared_ptr<platform::BridgeReply> reply) {
    const auto path = text_arg(args, "path");
    if (!path) {
        reply->reject(missing_text(op, "path"));
        return;
    }
    // One function serves both write operations, and the name alone decides which key holds the
    // content and whether it is decoded.
    const bool binary = op == "fs.writeBinaryFile";
    auto content = text_arg(args, binary ? "base64" : "text");
    if (!content) {
        // The content arrives under "base64", but the message says "bytes" because that is the
        // parameter the page's caller filled in; the page script does the encoding.
        reply->reject(missing_text(op, binary ? "bytes" : "text"));
        return;
    }
    // Checked on the calling thread, before decoding and before any task is queued, so a refused
    // path costs no further work and never reaches the disk.
    if (!context.services.writable_paths.allows(*path)) {
        reply->reject(std::string(op) + ": writing " + *path +
                      " is not allowed (only a file chosen in the save dialog)");
        return;
    }
    if (binary) {
        *content = platform::base64_decode(*content);
    }
    // The task owns its path and content, since args and the context are only borrowed for the
    // duration of this call and the pool may run it later.
    context.dispatcher.run_on_pool(
        [path = *path, content = std::move(*content)]() -> CommandResult {
            // Written for the user alone, like everything the Host creates.
            if (auto written = platform::write_private_file(path, content); !written) {
                return tl::unexpected("failed to write " + path + ": " +
                                      platform::os_error_text(written.error()));
            }
            return nullptr;
        },
        std::move(reply));
}

std::vector<BuiltinOperation> builtin_operations() {
    std::vector<BuiltinOperation> builtins;
    builtins.push_back({"dialog.save", save_dialog});
    // The loop variable points at a string literal, which lives as long as the program, so the
    // lambda can keep the bare pointer. Both names must match those the page script sends.
    for (const char* op : {"fs.writeTextFile", "fs.writeBinaryFile"}) {
        builtins.push_back({op, [op](CommandContext& context, const nlohmann::json& args,
                                     std::shared_ptr<platform::BridgeReply> reply) {
                                write_file(op, context, args, std::move(reply));
                            }});
    }
    builtins.push_back(
        {"clipboard.writeText", [](CommandContext& context, const nlohmann::json& args,
                                   std::shared_ptr<platform::BridgeReply> reply) {
             // An empty string is a valid text and is written; only a missing or non-string value
             // is rejected.
             const auto text = text_arg(args, "text");
             if (!text) {
                 reply->reject(missing_text("clipboard.writeText", "text"));
                 return;
             }
             context.services.window.write_clipboard_text(*text);
             reply->resolve_json("null");
         }});
    // This operation and window.toggleMaximize are sent by the relay script's mouse handler, not
    // by the page's bridge object, so a rename has to be made there too. They take no arguments
    // and answer null at once.
    builtins.push_back({"window.startDragging", [](CommandContext& context, const nlohmann::json&,
                                                   std::shared_ptr<platform::BridgeReply> reply) {
                            context.services.window.begin_drag();
                            reply->resolve_json("null");
                        }});
    builtins.push_back({"window.toggleMaximize", [](CommandContext& context, const nlohmann::json&,
                                                    std::shared_ptr<platform::BridgeReply> reply) {
                            context.services.window.toggle_maximized();
                            reply->resolve_json("null");
                        }});
    return builtins;
}

}  // namespace

CommandTable build_command_table() { return CommandTable{named_commands(), builtin_operations()}; }

}  // namespace tovak::bridge
