// Routes the page's bridge messages: named commands to the dispatcher, the built-in modules
// (save dialog, file writes, clipboard text, window dragging) to the window's services.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "bridge/dispatcher.h"
#include "bridge/worker_pool.h"
#include "platform/platform.h"

namespace tovak::bridge {

struct WindowServices {
    std::function<std::optional<std::filesystem::path>(const platform::SaveDialogOptions&)>
        save_dialog;
    std::function<void(const std::string&)> write_clipboard_text;
    std::function<void()> begin_drag;
    std::function<void()> toggle_maximized;
};

// The services of the real main window.
WindowServices platform_window_services();

class HostBridge {
  public:
    HostBridge(Dispatcher& dispatcher, WindowServices services, WorkerPool& pool,
               std::function<void(std::function<void()>)> post_to_main);

    // Message forms: {"kind":"invoke","name":…,"args":{…}} and
    // {"kind":"builtin","op":…,"args":{…}}.
    void handle_message(const std::string& message_json,
                        std::shared_ptr<platform::BridgeReply> reply);

  private:
    void run_builtin(const std::string& op, const nlohmann::json& args,
                     std::shared_ptr<platform::BridgeReply> reply);
    void write_file(const std::string& op, const nlohmann::json& args,
                    std::shared_ptr<platform::BridgeReply> reply);
    bool may_write(const std::string& path);

    Dispatcher& dispatcher_;
    WindowServices services_;
    WorkerPool& pool_;
    std::function<void(std::function<void()>)> post_to_main_;
    // The page may write only files the user picked in the save dialog.
    std::mutex writable_mutex_;
    std::set<std::string> writable_paths_;
};

}  // namespace tovak::bridge
