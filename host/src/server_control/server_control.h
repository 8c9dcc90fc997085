// Finding and starting the local agent server that sits beside the Host's executable.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace tovak::server_control {

// "TovakServer.exe" on Windows, "TovakServer" elsewhere.
std::string server_executable_name();

// The server path for a Host executable at `host_executable`: its folder joined with the
// server's file name, normalised. Empty when the executable path has no parent folder.
std::string server_path_beside(const std::filesystem::path& host_executable);

// True when a process in `processes` runs from `server_path`: the process's path, normalised,
// equals the server path with letter case ignored (full Unicode lower-case mapping).
bool is_server_running(const std::string& server_path,
                       const std::vector<platform::ProcessEntry>& processes);

using ProcessLister = std::function<std::vector<platform::ProcessEntry>()>;
// Starts the server at a path, detached; failures are dropped.
using ServerLauncher = std::function<void(const std::string& path)>;

// Starts the server at `path` with one empty argument, detached; failures are dropped.
void launch_server(const std::string& path);

// The server path slot and the two operations that use it.
class ServerControl {
  public:
    ServerControl(ProcessLister list_processes, ServerLauncher launch);

    void set_server_path(std::string path);

    // Start-up: launches the server unless a process already runs from the server path.
    void launch_unless_running();

    // The `server_start` command: launches the server, running or not.
    void start();

  private:
    std::mutex mutex_;
    std::string server_path_;
    ProcessLister list_processes_;
    ServerLauncher launch_;
};

}  // namespace tovak::server_control
