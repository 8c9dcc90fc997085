/*
 * Resolves the user's home, the app's data and cache folders and the running program's path. The
 * data and cache folders are computed on first call and kept for the process's life, so later
 * environment changes don't move them.
 */
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/platform.h"

namespace tovak::platform {

namespace {

// An XDG base folder: the variable when it holds an absolute path, else the fallback.
std::filesystem::path xdg_dir(const char* variable, const char* fallback_under_home) {
    // An empty or relative value counts as unset.
    if (const char* value = std::getenv(variable); value != nullptr && *value == '/') {
        return value;
    }
    return home_dir().value_or("/") / fallback_under_home;
}

}  // namespace

std::optional<std::filesystem::path> home_dir() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') {
        return home;
    }
    // The password entry lives in static storage, so its path is copied out on return.
    if (const passwd* entry = getpwuid(getuid());
        entry != nullptr && entry->pw_dir != nullptr && entry->pw_dir[0] == '/') {
        return entry->pw_dir;
    }
    return std::nullopt;
}

tl::expected<std::filesystem::path, std::string> current_executable_path() {
    std::string buffer(4096, '\0');
    const ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
    // readlink adds no terminator and cuts silently, so a result filling all 4096 bytes is treated
    // as too long.
    if (length < 0 || static_cast<std::size_t>(length) >= buffer.size()) {
        const int error = length < 0 ? errno : ENAMETOOLONG;
        return tl::unexpected(os_error_text(error));
    }
    buffer.resize(static_cast<std::size_t>(length));
    return std::filesystem::path(buffer);
}

const std::filesystem::path& host_data_dir() {
    static const std::filesystem::path dir =
        xdg_dir("XDG_DATA_HOME", ".local/share") / TOVAK_APP_ID;
    return dir;
}

const std::filesystem::path& host_cache_dir() {
    static const std::filesystem::path dir = xdg_dir("XDG_CACHE_HOME", ".cache") / TOVAK_APP_ID;
    return dir;
}

}  // namespace tovak::platform
