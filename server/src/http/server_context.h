#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace tovak::storage {
class Database;
class Settings;
}  // namespace tovak::storage

namespace tovak::http {

// What route modules may use. Lives as long as the server.
struct ServerContext {
    storage::Database& db;
    storage::Settings& settings;
    std::filesystem::path data_dir;    // the server's data folder
    std::filesystem::path home_dir;    // the user's home folder
    std::filesystem::path executable;  // this server binary (autostart entries)
    std::string version;               // e.g. "1.0.0"
    std::function<void()> request_shutdown;
    // Scheduled tasks were replaced or cleared (backup import, clearing the 指令 data).
    std::function<void()> tasks_changed;
};

}  // namespace tovak::http
