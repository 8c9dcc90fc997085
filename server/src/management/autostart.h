// Start with the system: an XDG autostart entry (~/.config/autostart/*.desktop) that runs this
// server the way the Host does, with one empty argument.
#pragma once

#include <filesystem>
#include <string>
#include <tl/expected.hpp>

namespace tovak::management {

// <the user's config folder>/autostart
std::filesystem::path autostart_dir(const std::filesystem::path& config_home);

// <dir>/<app id>.server.desktop
std::filesystem::path autostart_entry(const std::filesystem::path& dir);

// The entry's text; the Exec line quotes the program as the Desktop Entry format requires.
std::string autostart_desktop_text(const std::filesystem::path& server_binary);

// Writes the entry (through a temporary file and a rename, so it is never half written).
tl::expected<void, std::string> enable_autostart(const std::filesystem::path& dir,
                                                 const std::filesystem::path& server_binary);
// Removes the entry; succeeds when there was none.
tl::expected<void, std::string> disable_autostart(const std::filesystem::path& dir);

}  // namespace tovak::management
