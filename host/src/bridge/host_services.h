// The Host's services, owned by one object that the application builds at start-up and the
// dispatcher hands to every command (CommandContext). Nothing here is global: tests build their
// own with a temporary data folder and fakes.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "clipboard/clipboard.h"
#include "platform/platform.h"
#include "request_key/request_key.h"
#include "server_control/server_control.h"
#include "session_store/path_lock.h"
#include "session_store/session_store.h"

namespace tovak::bridge {

// The window's side of the commands, one seam for all of them: the open and save dialogs, the
// window's moves and the system clipboard's text.
struct WindowServices {
    std::function<std::optional<std::filesystem::path>()> open_dialog;
    std::function<std::optional<std::filesystem::path>(const platform::SaveDialogOptions&)>
        save_dialog;
    std::function<void(const std::string&)> write_clipboard_text;
    std::function<void()> begin_drag;
    std::function<void()> toggle_maximized;
};

// The files the page may write: only those the user picked in the save dialog.
class WritablePaths {
  public:
    void allow(const std::string& path);
    bool allows(const std::string& path) const;

  private:
    mutable std::mutex mutex_;
    std::set<std::string> paths_;
};

struct HostServices {
    // `data_dir` holds the session folders and the key file "mk".
    HostServices(const std::filesystem::path& data_dir, server_control::ServerControl& server,
                 clipboard::ClipboardAccess& clipboard_access, WindowServices window);

    server_control::ServerControl& server;
    session_store::LockRegistry session_locks;
    session_store::SessionStore sessions;
    request_key::RequestKey request_key;
    // The clipboard connection: pasted images read it directly, file lists behind a mutex.
    clipboard::ClipboardAccess& clipboard_access;
    clipboard::AppClipboard clipboard;
    WindowServices window;
    WritablePaths writable_paths;
};

}  // namespace tovak::bridge
