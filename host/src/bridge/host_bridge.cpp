#include "bridge/host_bridge.h"

#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace tovak::bridge {

WindowServices platform_window_services() {
    return WindowServices{
        .save_dialog = platform::show_save_dialog,
        .write_clipboard_text = platform::clipboard_write_text,
        .begin_drag = platform::begin_window_drag,
        .toggle_maximized = platform::toggle_window_maximized,
    };
}

HostBridge::HostBridge(Dispatcher& dispatcher, WindowServices services, WorkerPool& pool,
                       std::function<void(std::function<void()>)> post_to_main)
    : dispatcher_(dispatcher),
      services_(std::move(services)),
      pool_(pool),
      post_to_main_(std::move(post_to_main)) {}

void HostBridge::handle_message(const std::string& message_json,
                                std::shared_ptr<platform::BridgeReply> reply) {
    const auto message = nlohmann::json::parse(message_json, nullptr, false);
    if (!message.is_object() || !message.contains("kind") || !message["kind"].is_string()) {
        reply->reject("malformed bridge message");
        return;
    }
    const auto args = message.value("args", nlohmann::json::object());
    const auto kind = message["kind"].get<std::string>();
    if (kind == "invoke" && message.contains("name") && message["name"].is_string()) {
        dispatcher_.dispatch(message["name"].get<std::string>(), args, std::move(reply));
    } else if (kind == "builtin" && message.contains("op") && message["op"].is_string()) {
        run_builtin(message["op"].get<std::string>(), args, std::move(reply));
    } else {
        reply->reject("malformed bridge message");
    }
}

namespace {

// The text of `key`, or nullopt when absent or not a text.
std::optional<std::string> text_arg(const nlohmann::json& args, const char* key) {
    if (!args.is_object() || !args.contains(key) || !args[key].is_string()) {
        return std::nullopt;
    }
    return args[key].get<std::string>();
}

std::string missing_text(const std::string& op, const char* key) {
    return op + ": `" + key + "` must be a string";
}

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

// Written for the user alone (mode 0600 when the file is new), like everything the Host creates.
tl::expected<void, std::string> write_bytes(const std::string& path, std::string_view bytes) {
    const auto failure = [&path](int error) {
        return tl::unexpected("failed to write " + path + ": " + std::strerror(error) +
                              " (os error " + std::to_string(error) + ")");
    };
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return failure(errno);
    }
    int write_error = 0;
    while (!bytes.empty()) {
        const ssize_t count = ::write(fd, bytes.data(), bytes.size());
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) {
            write_error = errno;
            break;
        }
        bytes.remove_prefix(static_cast<std::size_t>(count));
    }
    if (::close(fd) != 0 && write_error == 0) write_error = errno;
    if (write_error != 0) {
        return failure(write_error);
    }
    return {};
}

}  // namespace

bool HostBridge::may_write(const std::string& path) {
    std::lock_guard lock(writable_mutex_);
    return writable_paths_.contains(path);
}

void HostBridge::run_builtin(const std::string& op, const nlohmann::json& args,
                             std::shared_ptr<platform::BridgeReply> reply) {
    if (op == "dialog.save") {
        dispatcher_.run_in_turn(
            true,
            [this, options = save_options(args)]() -> CommandResult {
                const auto chosen = services_.save_dialog(options);
                if (!chosen) return nullptr;
                const std::string path = chosen->string();
                std::lock_guard lock(writable_mutex_);
                writable_paths_.insert(path);
                return path;
            },
            std::move(reply));
    } else if (op == "fs.writeTextFile" || op == "fs.writeBinaryFile") {
        write_file(op, args, std::move(reply));
    } else if (op == "clipboard.writeText") {
        const auto text = text_arg(args, "text");
        if (!text) {
            reply->reject(missing_text(op, "text"));
            return;
        }
        services_.write_clipboard_text(*text);
        reply->resolve_json("null");
    } else if (op == "window.startDragging") {
        services_.begin_drag();
        reply->resolve_json("null");
    } else if (op == "window.toggleMaximize") {
        services_.toggle_maximized();
        reply->resolve_json("null");
    } else {
        reply->reject("unknown built-in operation " + op);
    }
}

void HostBridge::write_file(const std::string& op, const nlohmann::json& args,
                            std::shared_ptr<platform::BridgeReply> reply) {
    const auto path = text_arg(args, "path");
    if (!path) {
        reply->reject(missing_text(op, "path"));
        return;
    }
    const bool binary = op == "fs.writeBinaryFile";
    const char* content_key = binary ? "base64" : "text";
    auto content = text_arg(args, content_key);
    if (!content) {
        reply->reject(missing_text(op, binary ? "bytes" : "text"));
        return;
    }
    if (!may_write(*path)) {
        reply->reject(op + ": writing " + *path +
                      " is not allowed (only a file chosen in the save dialog)");
        return;
    }
    if (binary) {
        gsize size = 0;
        guchar* bytes = g_base64_decode(content->c_str(), &size);
        content->clear();
        if (bytes != nullptr) {
            content->assign(reinterpret_cast<const char*>(bytes), size);
            g_free(bytes);
        }
    }
    // The reply moves on to the main thread: it is settled and released there.
    pool_.submit(
        [this, path = *path, content = std::move(*content), reply = std::move(reply)]() mutable {
            auto written = write_bytes(path, content);
            post_to_main_([reply = std::move(reply), written = std::move(written)] {
                if (written) {
                    reply->resolve_json("null");
                } else {
                    reply->reject(written.error());
                }
            });
        });
}

}  // namespace tovak::bridge
