// Paths as users write them in commands: "桌面/1.txt", "下载", "~/a.txt", "文档/报告", or an
// absolute path. The Chinese folder names mean the XDG user folders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "storage/paths.h"

namespace tovak::desktop {

// The folder inside the home folder where commands save what they make: pages, speech,
// pictures, screen shots.
inline constexpr std::string_view kOutputFolder = "Tovak";

struct UserFolders {
    std::filesystem::path home;
    std::filesystem::path config_home;  // where user-dirs.dirs lives
    // The app's own data folders, where the server keeps its database and the Host its key
    // file (`ports::UserPlaces::app_data`).
    std::vector<std::filesystem::path> app_data = {};
};

// The XDG folder for 桌面/下载/文档/图片/音乐/视频 (user-dirs.dirs, else the usual English name).
std::filesystem::path user_folder(const UserFolders& folders, std::string_view chinese_name);

// The absolute, normalised path a written path stands for (nothing is checked on disk).
std::filesystem::path resolve_user_path(const UserFolders& folders, std::string_view written);

enum class PathUse { Read, Change };

// The one rule for every file a step reads, sends, creates, changes, moves or deletes: the
// path, its symbolic links resolved first, must lie strictly inside the home folder, no folder
// or file on the way may be hidden (".name"), and it must not lie in the app's own data folders
// (nor, for a change, hold one). The answer is the resolved path, the one to open. The error
// names the path as written, its invisible characters shown.
tl::expected<std::filesystem::path, std::string> checked_user_path(const UserFolders& folders,
                                                                   std::string_view written,
                                                                   PathUse use);

inline tl::expected<std::filesystem::path, std::string> readable_user_path(
    const UserFolders& folders, std::string_view written) {
    return checked_user_path(folders, written, PathUse::Read);
}

inline tl::expected<std::filesystem::path, std::string> changeable_user_path(
    const UserFolders& folders, std::string_view written) {
    return checked_user_path(folders, written, PathUse::Change);
}

// Why a checked file could not be read.
struct FileReadError {
    enum class Kind { Missing, NotAFile, TooLarge, Unreadable } kind;
    std::uintmax_t size = 0;  // for TooLarge
};

// The bytes of a path `checked_user_path` answered, at most `max_bytes`. A symbolic link put in
// its place after the check is refused rather than followed.
tl::expected<std::string, FileReadError> read_checked_file(const std::filesystem::path& checked,
                                                           std::size_t max_bytes);

}  // namespace tovak::desktop
