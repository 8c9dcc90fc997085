// File search of the 指令 kind ("🔍文件搜索" palette): by name, content, folder, size, suffix and
// creation time, always inside the user's home folder and bounded in count and time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "storage/paths.h"

namespace tovak::commands {

struct FileCriteria {
    std::optional<std::string> name_contains;
    std::optional<std::string> content_contains;
    std::optional<std::string> folder;  // as the user wrote it ("桌面", "文档/报告", …)
    std::optional<std::uintmax_t> smaller_than;
    std::optional<std::uintmax_t> larger_than;
    std::optional<std::string> suffix;  // with its leading dot, lower case
    std::optional<std::chrono::seconds> created_within;
};

// Reads a file-search command: the palette's first texts ("搜索名称包含“1.txt”的文件", …) and its
// chained steps ("文件内容包含“xxx”", "目录为“桌面”", "文件小于10KB", …) joined by "，".
// nullopt when the text is not a file search; an error text when it is one but a step cannot
// be read.
std::optional<tl::expected<FileCriteria, std::string>> parse_file_search(const std::string& text);

// Whether a step starts a search ("搜索…文件"), and the reading of one condition into `criteria`.
bool starts_file_search(std::string_view text);
tl::expected<void, std::string> read_search_clause(FileCriteria& criteria,
                                                   const std::string& clause);

struct FileSearchLimits {
    std::size_t max_results = 50;
    std::size_t max_visited = 200000;
    std::chrono::milliseconds max_duration{3000};
    std::uintmax_t max_content_bytes = 8 * 1024 * 1024;  // larger files are not read
};

struct FileHit {
    std::filesystem::path path;
    std::uintmax_t size = 0;
    std::chrono::system_clock::time_point modified;
    std::chrono::system_clock::time_point created;  // birth time, or modification when unknown
    std::string excerpt;  // the text around the first match of a content search
};

struct FileSearchResult {
    std::filesystem::path root;
    std::vector<FileHit> hits;  // newest first
    std::size_t visited = 0;
    bool stopped_by_count = false;
    bool stopped_early = false;  // by the time or visit bound
    bool cancelled = false;
};

struct FileSearchEnv {
    std::filesystem::path home;
    std::filesystem::path config_home;  // where user-dirs.dirs names the desktop folder etc.
    std::chrono::system_clock::time_point now;
    // Never searched, wherever they lie (see `UserFolders::app_data`).
    std::vector<std::filesystem::path> app_data = {};
};

// The folder a user-written name stands for: the XDG folder for 桌面/下载/文档/图片/音乐/视频,
// otherwise a path relative to home. Refused when it lies outside home (after resolving "..")
// or does not exist.
tl::expected<std::filesystem::path, std::string> resolve_user_folder(const FileSearchEnv& env,
                                                                     const std::string& name);

// `cancelled`, when given, is polled during the walk; a set flag ends it early.
tl::expected<FileSearchResult, std::string> search_files(
    const FileSearchEnv& env, const FileCriteria& criteria, const FileSearchLimits& limits,
    const std::atomic<bool>* cancelled = nullptr);

// Markdown reply: the criteria, then one line per hit with a "copy@" button for its path.
std::string format_file_search(const FileCriteria& criteria, const FileSearchResult& result,
                               const FileSearchEnv& env);

}  // namespace tovak::commands
