/*
 * Wires the services to one another and keeps the mutex-guarded set of paths the page may write.
 */
#include "bridge/host_services.h"

#include <utility>

namespace tovak::bridge {

void WritablePaths::allow(const std::string& path) {
    std::lock_guard lock(mutex_);
    paths_.insert(path);
}

bool WritablePaths::allows(const std::string& path) const {
    std::lock_guard lock(mutex_);
    // Compares the exact text: "/a/b" does not match an allowed "/a/./b".
    return paths_.contains(path);
}

// Members are built in declaration order, so session_locks must stay declared ahead of sessions,
// whose constructor takes it.
HostServices::HostServices(const std::filesystem::path& data_dir,
                           server_control::ServerControl& server_control,
                           clipboard::ClipboardAccess& access, WindowServices window_services)
    : server(server_control),
      sessions(data_dir, session_locks),
      request_key(data_dir / "mk"),
      clipboard_access(access),
      clipboard(access),
      window(std::move(window_services)) {}

}  // namespace tovak::bridge
