/*
 * Turns a path as a user writes it, such as "下载/a.txt", into a filesystem path and decides whether
 * a step may change what it names. resolve_user_path replaces a leading folder name through
 * user_folder, which consults the desktop's user-dirs.dirs file, and tidies the result as text.
 * changeable_user_path starts from that result, resolves symbolic links and accepts only visible
 * entries below the home folder.
 */
#include "commands/user_paths.h"

#include <array>
#include <fstream>
#include <utility>

#include "util/text.h"

namespace tovak::commands {

namespace fs = std::filesystem;
using util::starts_with;

namespace {

struct KnownFolder {
    std::string_view chinese;
    std::string_view xdg_key;
    std::string_view fallback;
};

constexpr std::array<KnownFolder, 6> kKnownFolders{{
    {"桌面", "XDG_DESKTOP_DIR", "Desktop"},
    {"下载", "XDG_DOWNLOAD_DIR", "Downloads"},
    {"文档", "XDG_DOCUMENTS_DIR", "Documents"},
    {"图片", "XDG_PICTURES_DIR", "Pictures"},
    {"音乐", "XDG_MUSIC_DIR", "Music"},
    {"视频", "XDG_VIDEOS_DIR", "Videos"},
}};

// The first usable line for the key wins. A missing file yields no lines, so the fallback under
// the home folder is used.
fs::path xdg_folder(const UserFolders& folders, std::string_view key, std::string_view fallback) {
    std::ifstream in(folders.config_home / "user-dirs.dirs");
    const std::string prefix = std::string(key) + "=";
    std::string line;
    while (std::getline(in, line)) {
        if (!starts_with(line, prefix)) continue;
        std::string value = line.substr(prefix.size());
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
            value = value.substr(1, value.size() - 2);
        }
        // For "$HOME/Downloads" the rest is "/Downloads"; relative_path drops its slash, since
        // joining an absolute path would discard the home folder.
        if (starts_with(value, "$HOME"))
            return folders.home / fs::path(value.substr(5)).relative_path();
        if (!value.empty() && value.front() == '/') return value;
    }
    return folders.home / fallback;
}

// Compares whole components, so "/home/anna" is not within "/home/ann". A folder is not within
// itself.
bool strictly_within(const fs::path& inner, const fs::path& outer) {
    auto in = inner.begin();
    for (auto out = outer.begin(); out != outer.end(); ++out, ++in) {
        if (out->empty()) continue;
        if (in == inner.end() || *in != *out) return false;
    }
    return in != inner.end();
}

}  // namespace

fs::path user_folder(const UserFolders& folders, std::string_view chinese_name) {
    for (const auto& known : kKnownFolders) {
        if (known.chinese != chinese_name) continue;
        fs::path folder = xdg_folder(folders, known.xdg_key, known.fallback);
        // A home that uses the Chinese name itself (a Chinese desktop session) keeps it.
        std::error_code missing;
        // If neither folder exists, the configured one is returned. The error_code overloads give
        // false on failure instead of throwing.
        if (!fs::exists(folder, missing) && fs::exists(folders.home / chinese_name, missing)) {
            folder = folders.home / chinese_name;
        }
        return folder;
    }
    return folders.home / chinese_name;
}

fs::path resolve_user_path(const UserFolders& folders, std::string_view written) {
    std::string rest = util::trim(written);
    fs::path base = folders.home;
    for (const auto& known : kKnownFolders) {
        const std::string word(known.chinese);
        // The slash is required so that a file such as "下载列表" is not taken for the folder "下载".
        if (rest == word || starts_with(rest, word + "/")) {
            base = user_folder(folders, word);
            // Sizes are in bytes: "下载" has 6, so 7 are cut from "下载/a.txt". For the bare word, min
            // prevents a start past the end, which would throw.
            rest = rest.substr(std::min(rest.size(), word.size() + 1));
            break;
        }
    }
    if (starts_with(rest, "~/")) rest = rest.substr(2);
    if (rest == "~") rest.clear();
    if (rest.empty()) return base.lexically_normal();
    const fs::path wanted = fs::path(rest).is_absolute() ? fs::path(rest) : base / rest;
    // This works on the text alone, and ".." may lead out of the home folder; changeable_user_path
    // is where that is checked.
    fs::path normal = wanted.lexically_normal();
    // "a/b/" and "a/b/.." keep no trailing separator, so the path names the folder itself.
    if (!normal.has_filename() && normal.has_parent_path() && normal != normal.root_path()) {
        normal = normal.parent_path();
    }
    return normal;
}

tl::expected<fs::path, std::string> changeable_user_path(const UserFolders& folders,
                                                         std::string_view written) {
    const fs::path wanted = resolve_user_path(folders, written);
    std::error_code ec;
    // Home is resolved as well, because a home reached through a link would otherwise not match
    // the resolved target. The target itself need not exist yet.
    const fs::path home = fs::weakly_canonical(folders.home, ec);
    const fs::path real = fs::weakly_canonical(wanted, ec);
    const std::string shown = util::escape_markdown(written);
    if (ec || !strictly_within(real, home)) {
        return tl::unexpected("只能修改用户主目录中的文件：“" + shown + "”不在其中");
    }
    // Starts after home's own components, so a hidden folder above home does not matter. With home
    // "/home/ann", "/home/ann/.ssh/x" is refused at ".ssh".
    for (auto part = std::next(real.begin(), std::distance(home.begin(), home.end()));
         part != real.end(); ++part) {
        if (starts_with(part->string(), ".")) {
            return tl::unexpected("不能修改隐藏的文件或目录：“" + shown + "”");
        }
    }
    return real;
}

}  // namespace tovak::commands
