/*
 * Turns the process environment into the one set of folders and desktop-session details that the
 * server's later parts are handed. It starts from the defaults for the home folder and overrides
 * them field by field. The helpers treat an empty variable like an unset one, so a field holds a
 * usable value or nothing.
 */
#include "app/user_places.h"

#include <system_error>

#include "desktop/desktop_entries.h"
#include "desktop/file_moves.h"

namespace tovak::app {
namespace fs = std::filesystem;
namespace {

std::optional<std::string> non_empty(const std::optional<std::string>& value) {
    return value && !value->empty() ? value : std::nullopt;
}

std::optional<std::string> session_bus(const storage::Environment& env) {
    if (auto address = non_empty(env.session_bus)) return address;
    if (auto runtime = non_empty(env.xdg_runtime_dir)) {
        std::error_code ec;
        const fs::path socket = fs::path(*runtime) / "bus";
        if (fs::exists(socket, ec)) return "unix:path=" + socket.string();
    }
    return std::nullopt;
}

// The setting can only force headless on; any value but "1" falls through to the displays, and
// with neither X11 nor Wayland there is no screen for a window.
bool browser_headless(const storage::Environment& env) {
    if (env.browser_headless == "1") return true;
    return !non_empty(env.display) && !non_empty(env.wayland_display);
}

}  // namespace

ports::UserPlaces resolve_user_places(const storage::Environment& env) {
    ports::UserPlaces places = ports::UserPlaces::at_home(storage::home_dir(env));
    // A relative path is ignored, so the default from the home folder stays.
    if (env.xdg_config_home && env.xdg_config_home->starts_with('/'))
        places.config_home = *env.xdg_config_home;
    places.app_data = storage::app_data_dirs(env);
    places.trash_dir = desktop::home_trash_dir(places.home, env.xdg_data_home);
    places.application_dirs =
        desktop::application_dirs(places.home, env.xdg_data_home, env.xdg_data_dirs);
    places.display = non_empty(env.display);
    places.session_bus = session_bus(env);
    places.browser_headless = browser_headless(env);
    return places;
}

}  // namespace tovak::app
