#include "bridge/command_table.h"

#include <optional>
#include <type_traits>
#include <utility>

#include "clipboard/clipboard.h"
#include "platform/platform.h"
#include "request_key/request_key.h"
#include "session_store/session_store.h"

namespace tovak::bridge {

namespace {

// A service's outcome as a command result: its value as JSON (null for none) or its error text.
template <typename T>
CommandResult as_json(tl::expected<T, std::string> outcome) {
    if (!outcome) return tl::unexpected(std::move(outcome.error()));
    if constexpr (std::is_void_v<T>) {
        return nullptr;
    } else {
        return nlohmann::json(std::move(*outcome));
    }
}

}  // namespace

tl::expected<std::vector<Command>, std::string> build_command_table(CommandContext& context) {
    std::vector<Command> commands;
    commands.push_back(
        Command{"get_mk", {}, RunsOn::main_thread, [](const CommandArgs&) -> CommandResult {
                    return request_key::app_request_key().get();
                }});
    commands.push_back(Command{"server_start",
                               {},
                               RunsOn::main_thread,
                               [&server = context.server](const CommandArgs&) -> CommandResult {
                                   server.start();
                                   return nullptr;
                               }});
    commands.push_back(
        Command{"save_session_file",
                {"content", "sessionid", "subdir"},
                RunsOn::worker_pool,
                [](const CommandArgs& args) -> CommandResult {
                    return as_json(session_store::app_session_store().save(
                        args.at("content"), args.at("sessionid"), args.at("subdir")));
                }});
    commands.push_back(Command{"read_session_file",
                               {"sessionid", "subdir"},
                               RunsOn::worker_pool,
                               [](const CommandArgs& args) -> CommandResult {
                                   return as_json(session_store::app_session_store().read(
                                       args.at("sessionid"), args.at("subdir")));
                               }});
    commands.push_back(Command{"read_file",
                               {"sessionid", "subdir"},
                               RunsOn::worker_pool,
                               [](const CommandArgs& args) -> CommandResult {
                                   return as_json(session_store::app_session_store().read_file(
                                       args.at("sessionid"), args.at("subdir")));
                               }});
    commands.push_back(Command{"clear_session_dir",
                               {"subdir"},
                               RunsOn::worker_pool,
                               [](const CommandArgs& args) -> CommandResult {
                                   return as_json(
                                       session_store::app_session_store().clear(args.at("subdir")));
                               }});
    commands.push_back(Command{"open_file_dialog",
                               {},
                               RunsOn::main_thread,
                               [](const CommandArgs&) -> CommandResult {
                                   const auto chosen = platform::show_open_file_dialog();
                                   return as_json(clipboard::chosen_file_result(
                                       chosen ? std::optional(chosen->string()) : std::nullopt));
                               },
                               true});
    commands.push_back(Command{
        "get_pasted_image", {}, RunsOn::main_thread, [](const CommandArgs&) -> CommandResult {
            clipboard::SystemClipboard connection;
            return as_json(clipboard::save_pasted_image(
                connection, clipboard::current_pasted_image_environment()));
        }});
    // The page clears its own storage and cookies before it calls this.
    commands.push_back(
        Command{"clear_cache", {}, RunsOn::main_thread, [](const CommandArgs&) -> CommandResult {
                    return as_json(platform::clear_web_caches());
                }});
    commands.push_back(Command{
        "get_pasted_file_paths", {}, RunsOn::main_thread, [](const CommandArgs&) -> CommandResult {
            return as_json(clipboard::app_clipboard().pasted_file_paths());
        }});
    return commands;
}

}  // namespace tovak::bridge
