// Moving the user's files without ever replacing another file: into a folder under a free
// name, or into the desktop trash (files/ + info/*.trashinfo, as file managers read it).
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <tl/expected.hpp>

namespace tovak::desktop {

// Renames `from` to `to` only when nothing is at `to` (atomically where the file system
// allows). The error is an errno value: EEXIST when `to` is taken.
tl::expected<void, int> move_no_replace(const std::filesystem::path& from,
                                        const std::filesystem::path& to);

// Moves `from` into `dir` as `name`, or as "stem (1).ext", "stem (2).ext", … when that is
// taken. Returns where it went; the error is a text for the user.
tl::expected<std::filesystem::path, std::string> move_to_free_name(
    const std::filesystem::path& from, const std::filesystem::path& dir, const std::string& name);

// The home trash: $XDG_DATA_HOME/Trash, else ~/.local/share/Trash.
std::filesystem::path home_trash_dir(const std::filesystem::path& home,
                                     const std::optional<std::string>& data_home);

struct Trashed {
    std::filesystem::path stored;  // <trash>/files/<name>
    std::filesystem::path info;    // <trash>/info/<name>.trashinfo
};

// Moves a file or folder into the trash and writes its .trashinfo (original path and local
// deletion time), so the desktop's trash can restore it. Nothing is deleted.
tl::expected<Trashed, std::string> move_to_trash(const std::filesystem::path& trash_dir,
                                                 const std::filesystem::path& item,
                                                 std::chrono::system_clock::time_point now);

}  // namespace tovak::desktop
