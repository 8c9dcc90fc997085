// Paths as users write them in commands: "桌面/1.txt", "下载", "~/a.txt", "文档/报告", or an
// absolute path. The Chinese folder names mean the XDG user folders.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace tovak::commands {

// The folder inside the home folder where commands save what they make: pages, speech,
// pictures, screen shots.
inline constexpr std::string_view kOutputFolder = "Tovak";

struct UserFolders {
    std::filesystem::path home;
    std::filesystem::path config_home;  // where user-dirs.dirs lives
};

// The XDG folder for 桌面/下载/文档/图片/音乐/视频 (user-dirs.dirs, else the usual English name).
std::filesystem::path user_folder(const UserFolders& folders, std::string_view chinese_name);

// The absolute, normalised path a written path stands for (nothing is checked on disk).
std::filesystem::path resolve_user_path(const UserFolders& folders, std::string_view written);

// For steps that create, change, move or delete: the path must lie strictly inside the home
// folder (symbolic links resolved) and no folder or file on the way may be hidden (".name").
// The error names the path as written.
tl::expected<std::filesystem::path, std::string> changeable_user_path(const UserFolders& folders,
                                                                      std::string_view written);

}  // namespace tovak::commands
