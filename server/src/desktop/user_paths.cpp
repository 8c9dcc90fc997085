/*
 * Turns a path as a user writes it into a real path inside the home, then reads files from it
 * under a size limit. resolve_user_path only interprets the text and may yield a path anywhere;
 * checked_user_path resolves links and refuses what lies outside the home, is hidden or belongs to
 * the application. Its result, not the written text, is what read_checked_file expects. Folder
 * words such as "下载" are looked up in user-dirs.dirs at each use, so changed settings take effect
 * without a restart.
 */
#include "desktop/user_paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <fstream>
#include <utility>

#include "util/text.h"

namespace tovak::desktop {

namespace fs = std::filesystem;
using util::starts_with;

namespace {

struct KnownFolder {
    std::string_view chinese;
    std::string_view xdg_key;
    std::string_view fallback;
};

// The last column is used when user-dirs.dirs has no usable line for the key.
constexpr std::array<KnownFolder, 6> kKnownFolders{{
    {"桌面", "XDG_DESKTOP_DIR", "Desktop"},
    {"下载", "XDG_DOWNLOAD_DIR", "Downloads"},
    {"文档", "XDG_DOCUMENTS_DIR", "Documents"},
    {"图片", "XDG_PICTURES_DIR", "Pictures"},
    {"音乐", "XDG_MUSIC_DIR", "Music"},
    {"视频", "XDG_VIDEOS_DIR", "Videos"},
}};

fs::path xdg_folder(const UserFolders& folders, std::string_view key, std::string_view fallback) {
    std::ifstream in(folders.config_home / "user-dirs.dirs");
    // With "=" included, a longer key that starts with the same letters does not match.
    const std::string prefix = std::string(key) + "=";
    std::string line;
    while (std::getline(in, line)) {
        if (!starts_with(line, prefix)) continue;
        std::string value = line.substr(prefix.size());
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
            value = value.substr(1, value.size() - 2);
        }
        // "$HOME/Downloads" leaves "/Downloads"; relative_path drops the slash, since joining an
        // absolute path would discard the home.
        if (starts_with(value, "$HOME"))
            return folders.home / fs::path(value.substr(5)).relative_path();
        if (!value.empty() && value.front() == '/') return value;
    }
    return folders.home / fallback;
}

// Compares whole components, so /home/user2 is not within /home/user. No links or ".." are
// resolved here, which is why callers pass canonical paths.
bool strictly_within(const fs::path& inner, const fs::path& outer) {
    auto in = inner.begin();
    for (auto out = outer.begin(); out != outer.end(); ++out, ++in) {
        if (out->empty()) continue;
        if (in == inner.end() || *in != *out) return false;
    }
    // Something must be left over: a path is not strictly within itself.
    return in != inner.end();
}

}  // namespace

fs::path user_folder(const UserFolders& folders, std::string_view chinese_name) {
    for (const auto& known : kKnownFolders) {
        if (known.chinese != chinese_name) continue;
        fs::path folder = xdg_folder(folders, known.xdg_key, known.fallback);
        // A home that uses the Chinese name itself (a Chinese desktop session) keeps it.
        std::error_code missing;
        // The Chinese name wins only if it exists and the configured folder does not. When both
        // are missing, the configured path is returned.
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
        // The word must be a whole first component: "下载/a.pdf" goes to the download folder, "下载器"
        // is an ordinary name under the home. "~/下载" does not match either and means the folder
        // literally so named.
        if (rest == word || starts_with(rest, word + "/")) {
            base = user_folder(folders, word);
            // Skips the word and its slash. For "下载" alone (6 bytes) the minimum of 6 and 7 keeps
            // substr from throwing and leaves an empty rest.
            rest = rest.substr(std::min(rest.size(), word.size() + 1));
            break;
        }
    }
    if (starts_with(rest, "~/")) rest = rest.substr(2);
    if (rest == "~") rest.clear();
    if (rest.empty()) return base.lexically_normal();
    // An absolute path is kept as written, even outside the home; refusing it is left to
    // checked_user_path.
    const fs::path wanted = fs::path(rest).is_absolute() ? fs::path(rest) : base / rest;
    fs::path normal = wanted.lexically_normal();
    // "a/b/" and "a/b/.." keep no trailing separator, so the path names the folder itself.
    if (!normal.has_filename() && normal.has_parent_path() && normal != normal.root_path()) {
        normal = normal.parent_path();
    }
    return normal;
}

namespace {

bool within_or_at(const fs::path& inner, const fs::path& outer) {
    return inner == outer || strictly_within(inner, outer);
}

// Resolved like the path itself, so a data folder reached through a link is still recognised.
bool touches_app_data(const UserFolders& folders, const fs::path& real, PathUse use) {
    for (const fs::path& dir : folders.app_data) {
        std::error_code ec;
        const fs::path data = fs::weakly_canonical(dir, ec);
        if (ec) continue;
        if (within_or_at(real, data)) return true;
        // Changing a folder that contains the data would affect the data too, while reading such a
        // folder is allowed. With data in ~/a/b, ~/a passes for Read and is refused for Change.
        if (use == PathUse::Change && strictly_within(data, real)) return true;
    }
    return false;
}

}  // namespace

tl::expected<fs::path, std::string> checked_user_path(const UserFolders& folders,
                                                      std::string_view written, PathUse use) {
    const fs::path wanted = resolve_user_path(folders, written);
    std::error_code ec;
    // Both sides are resolved, so a link in the home that leads to /etc counts as outside, and a
    // home that is itself reached through a link still matches.
    const fs::path home = fs::weakly_canonical(folders.home, ec);
    const fs::path real = fs::weakly_canonical(wanted, ec);
    const std::string shown = util::escape_markdown(util::show_invisible(written));
    const std::string verb = use == PathUse::Read ? "读取" : "修改";
    if (ec || !strictly_within(real, home)) {
        return tl::unexpected("只能" + verb + "用户主目录中的文件：“" + shown + "”不在其中");
    }
    // Starts after the home's own components, so a dot in the path to the home does no harm: for
    // /home/u/a/.b only "a" and ".b" are tested. The check above guarantees that real is longer
    // than home. Since links are resolved, a plain name that links to a hidden folder is refused
    // too.
    for (auto part = std::next(real.begin(), std::distance(home.begin(), home.end()));
         part != real.end(); ++part) {
        if (starts_with(part->string(), ".")) {
            return tl::unexpected("不能" + verb + "隐藏的文件或目录：“" + shown + "”");
        }
    }
    if (touches_app_data(folders, real, use)) {
        return tl::unexpected("不能" + verb + "本程序自己的数据：“" + shown + "”");
    }
    return real;
}

tl::expected<std::string, FileReadError> read_checked_file(const fs::path& checked,
                                                           std::size_t max_bytes) {
    using Kind = FileReadError::Kind;
    // The path was already resolved, so a link as its last component is refused with ELOOP.
    // O_NONBLOCK keeps the open from waiting on a FIFO without a writer; the file type is tested
    // afterwards.
    const int fd = ::open(checked.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return tl::unexpected(FileReadError{Kind::Missing});
        if (errno == ELOOP) return tl::unexpected(FileReadError{Kind::NotAFile});
        return tl::unexpected(FileReadError{Kind::Unreadable});
    }
    struct stat st {};
    // Closes the descriptor on the early returns that follow the open.
    auto fail = [fd](FileReadError error) {
        ::close(fd);
        return tl::unexpected(error);
    };
    // Asks the open descriptor, not the path, so type and size belong to the very file that is
    // read.
    if (::fstat(fd, &st) != 0) return fail({Kind::Unreadable});
    if (!S_ISREG(st.st_mode)) return fail({Kind::NotAFile});
    const auto size = static_cast<std::uintmax_t>(st.st_size);
    if (size > max_bytes) return fail({Kind::TooLarge, size});
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(size));
    char buffer[64 * 1024];
    // A file of exactly max_bytes gets one more read, which returns 0 and ends the loop. A growing
    // file stops it after at most one buffer, 64 KiB, beyond the limit.
    while (bytes.size() <= max_bytes) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return fail({Kind::Unreadable});
        if (got == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    // A file that grew while it was read is held to the same bound.
    if (bytes.size() > max_bytes)
        return tl::unexpected(FileReadError{Kind::TooLarge, bytes.size()});
    return bytes;
}

}  // namespace tovak::desktop
