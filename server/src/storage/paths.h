#pragma once

#include <sys/types.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

namespace tovak::storage {

// What the server reads of its process environment, read once at start-up (`app/`); tests
// choose the values instead.
struct Environment {
    std::optional<std::string> xdg_data_home;
    std::optional<std::string> home;
    std::optional<std::string> xdg_config_home;
    std::optional<std::string> xdg_data_dirs;
    std::optional<std::string> display;
    std::optional<std::string> wayland_display;
    std::optional<std::string> session_bus;  // $DBUS_SESSION_BUS_ADDRESS
    std::optional<std::string> xdg_runtime_dir;
    std::optional<std::string> browser_headless;  // $TOVAK_BROWSER_HEADLESS: "1" asks for it

    static Environment from_process();
};

// ($XDG_DATA_HOME or ~/.local/share); an empty or relative XDG_DATA_HOME is ignored.
std::filesystem::path data_root(const Environment& env);

// <data root>/tovak-server/ — the server's own database, log and notice files.
std::filesystem::path server_data_dir(const Environment& env);

// <data root>/<app id>/ — the Host's data folder, which holds the key file "mk".
std::filesystem::path host_data_dir(const Environment& env);

// Every folder that holds the app's own data (the two above): no step reads or changes them,
// wherever XDG_DATA_HOME puts them.
std::vector<std::filesystem::path> app_data_dirs(const Environment& env);

// The user's home folder ($HOME, else the password database).
std::filesystem::path home_dir(const Environment& env);

// Lowercase hex SHA-256 of the key file bytes followed by the key suffix.
std::string request_key_from_bytes(std::string_view bytes,
                                   std::string_view suffix = TOVAK_MK_SUFFIX);

// Reads the key file in `host_dir`, creating it first (random text, mode 0600, folder 0700)
// when it is missing or empty, and returns the request key the Host will hand the page. A key
// file that is there but cannot be read (a folder, no permission) is an error naming it.
tl::expected<std::string, std::string> ensure_request_key(const std::filesystem::path& host_dir);

// Notices when the key file in `host_dir` was replaced or rewritten since the last look, so
// that a running server follows a new key instead of locking the page out. Thread-safe.
class KeyFileWatch {
  public:
    explicit KeyFileWatch(std::filesystem::path host_dir);

    // The request key of the file when it changed since the last call (or since construction)
    // and is readable and not empty; nothing otherwise.
    std::optional<std::string> changed_key();

  private:
    struct Stamp {
        dev_t device;
        ino_t inode;
        off_t size;
        time_t seconds;
        long nanoseconds;
        bool operator==(const Stamp&) const = default;
    };
    std::optional<Stamp> stamp() const;

    std::filesystem::path file_;
    std::mutex mutex_;
    std::optional<Stamp> seen_;
};

// Creates the folder and its parents; the last component gets mode 0700.
tl::expected<void, std::string> ensure_private_dir(const std::filesystem::path& dir);

}  // namespace tovak::storage
