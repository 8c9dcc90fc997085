#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace tovak::storage {

// The two environment values the data folders depend on; injected so that tests choose them.
struct Environment {
    std::optional<std::string> xdg_data_home;
    std::optional<std::string> home;

    static Environment from_process();
};

// ($XDG_DATA_HOME or ~/.local/share); an empty or relative XDG_DATA_HOME is ignored.
std::filesystem::path data_root(const Environment& env);

// <data root>/tovak-server/ — the server's own database, log and notice files.
std::filesystem::path server_data_dir(const Environment& env);

// <data root>/<app id>/ — the Host's data folder, which holds the key file "mk".
std::filesystem::path host_data_dir(const Environment& env);

// The user's home folder ($HOME, else the password database).
std::filesystem::path home_dir(const Environment& env);

// Lowercase hex SHA-256 of the key file bytes followed by the key suffix.
std::string request_key_from_bytes(std::string_view bytes,
                                   std::string_view suffix = TOVAK_MK_SUFFIX);

// Reads the key file in `host_dir`, creating it first (random text, mode 0600, folder 0700)
// when it is missing or empty, and returns the request key the Host will hand the page.
tl::expected<std::string, std::string> ensure_request_key(const std::filesystem::path& host_dir);

// Creates the folder and its parents; the last component gets mode 0700.
tl::expected<void, std::string> ensure_private_dir(const std::filesystem::path& dir);

}  // namespace tovak::storage
