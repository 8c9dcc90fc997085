/*
 * Works out the server's path next to the host executable, looks for a process running from it and
 * launches it. ServerControl keeps that path behind a mutex and reaches the process list and the
 * launcher through two injected functions. set_server_path comes first, because both launch
 * operations use whatever path is stored.
 */
#include "server_control/server_control.h"

#include <utility>

#include "server_control/normalize_path.h"

namespace tovak::server_control {

std::string server_executable_name() {
#ifdef _WIN32
    return "TovakServer.exe";
#else
    return "TovakServer";
#endif
}

std::string server_path_beside(const std::filesystem::path& host_executable) {
    if (!host_executable.has_parent_path()) {
        return {};
    }
    return normalize_posix_path(
        (host_executable.parent_path() / server_executable_name()).string());
}

bool is_server_running(const std::string& server_path,
                       const std::vector<platform::ProcessEntry>& processes) {
    if (server_path.empty()) {
        return false;
    }
    const std::string wanted = platform::unicode_lowercase(server_path);
    for (const auto& process : processes) {
        // Entries without a path are skipped; the others get the same normalisation as
        // server_path_beside gives, so "/opt//App/TovakServer" matches "/opt/app/TovakServer".
        if (!process.executable_path.empty() &&
            platform::unicode_lowercase(normalize_posix_path(process.executable_path)) == wanted) {
            return true;
        }
    }
    return false;
}

void launch_server(const std::string& path) { platform::launch_detached(path, {""}); }

ServerControl::ServerControl(ProcessLister list_processes, ServerLauncher launch)
    : list_processes_(std::move(list_processes)), launch_(std::move(launch)) {}

void ServerControl::set_server_path(std::string path) {
    std::lock_guard lock(mutex_);
    server_path_ = std::move(path);
}

void ServerControl::launch_unless_running() {
    // The lock spans the check and the launch, so two concurrent calls cannot both scan before
    // either launches.
    std::lock_guard lock(mutex_);
    if (!is_server_running(server_path_, list_processes_())) {
        launch_(server_path_);
    }
}

void ServerControl::start() {
    std::lock_guard lock(mutex_);
    launch_(server_path_);
}

}  // namespace tovak::server_control
