#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "ports/user_places.h"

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
    ports::UserPlaces places;          // the user's folders
    std::filesystem::path executable;  // this server binary (autostart entries)
    std::string version;               // e.g. "1.0.0"
    std::function<void()> request_shutdown;
    // Scheduled tasks were replaced or cleared (backup import, clearing the 指令 data).
    std::function<void()> tasks_changed;
};

}  // namespace tovak::http
