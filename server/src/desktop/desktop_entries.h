// Installed applications as the desktop knows them: the .desktop files of
// $XDG_DATA_HOME/applications and $XDG_DATA_DIRS/*/applications, found by the name users call
// them ("微信", "Firefox", "计算器") and started from their Exec line.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

namespace tovak::desktop {

// The folders to search, most important first: the user's own entries hide the system's.
std::vector<std::filesystem::path> application_dirs(const std::filesystem::path& home,
                                                    const std::optional<std::string>& data_home,
                                                    const std::optional<std::string>& data_dirs);

struct DesktopApp {
    std::string id;    // file name relative to its applications folder, "/" as "-"
    std::string name;  // the name shown to the user (Name[zh_CN], else Name)
    std::filesystem::path file;
    std::vector<std::string> argv;  // the Exec line, field codes removed
    bool terminal = false;          // the program expects a terminal
};

// The application called `wanted`: an exact match (ignoring ASCII case) of Name, Name[zh_CN],
// GenericName, GenericName[zh_CN] or the file name without ".desktop"; else the only
// application whose name contains it. Hidden entries and other entry types are skipped. The
// error says what was not found or lists the candidates.
tl::expected<DesktopApp, std::string> find_application(
    const std::vector<std::filesystem::path>& dirs, std::string_view wanted);

// The arguments of an Exec value (already read from the file, with its string escapes): split
// at blanks, double quotes and their backslash escapes undone, field codes (%f, %U, %i, …)
// removed and "%%" kept as "%".
tl::expected<std::vector<std::string>, std::string> exec_arguments(std::string_view exec);

}  // namespace tovak::desktop
