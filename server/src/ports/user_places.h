#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tovak::ports {

// The user's folders and desktop session, resolved once from the environment (`app/`) and
// handed to everything that works on the user's machine.
struct UserPlaces {
    std::filesystem::path home;
    std::filesystem::path config_home;  // $XDG_CONFIG_HOME when absolute, else ~/.config
    // The app's own data folders (`storage::app_data_dirs`): no step reads or changes them.
    std::vector<std::filesystem::path> app_data = {};
    std::filesystem::path trash_dir = {};                      // the home trash
    std::vector<std::filesystem::path> application_dirs = {};  // where desktop entries live
    std::optional<std::string> display = {};                   // X11 display name
    std::optional<std::string> session_bus = {};               // D-Bus address of the session bus
    // The browser of web steps runs without a window: asked for, or no display to show one on.
    bool browser_headless = true;

    // A home with its config folder in the usual place and nothing else set.
    static UserPlaces at_home(std::filesystem::path home) {
        UserPlaces places;
        places.config_home = home / ".config";
        places.home = std::move(home);
        return places;
    }
};

}  // namespace tovak::ports
