// 整理桌面 / 整理下载目录: the loose files of a folder go into category folders by their
// suffix; every move is recorded in the database so that one command puts them all back.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "desktop/user_paths.h"
#include "storage/database.h"

namespace tovak::commands {

// "图片", "文档", "表格", "演示", "音频", "视频", "压缩包", "安装包", "代码" or "其他".
std::string_view category_for(const std::filesystem::path& file);

// The files that organising would move, by name: regular, not hidden, not launchers
// (.desktop) and not downloads still in progress (.part, .crdownload). Folders stay.
std::vector<std::filesystem::path> files_to_organise(const std::filesystem::path& folder);

struct FileMove {
    std::filesystem::path from;
    std::filesystem::path to;
};

struct Organised {
    std::int64_t run = 0;  // the record to undo; 0 when nothing moved
    std::vector<FileMove> moves;
    std::vector<std::string> failures;  // texts for the user, one per file left in place
};

// Moves the files of `folder` (already checked to be changeable) into "<folder>/<category>"
// under a free name, recording each move.
tl::expected<Organised, std::string> organise_folder(storage::Database& db,
                                                     const desktop::UserFolders& folders,
                                                     const std::filesystem::path& folder,
                                                     std::chrono::system_clock::time_point now);

struct Restored {
    std::filesystem::path folder;
    std::size_t restored = 0;
    std::vector<FileMove> renamed;               // put back under another name (the old one taken)
    std::vector<std::filesystem::path> missing;  // moved or deleted since
};

// Puts the files of one organising back where they were, never over another file, and removes
// the category folders it created when they are empty again. Each record is undone once.
tl::expected<Restored, std::string> undo_organise(storage::Database& db,
                                                  const desktop::UserFolders& folders,
                                                  std::int64_t run,
                                                  std::chrono::system_clock::time_point now);

}  // namespace tovak::commands
