/*
 * Moves files and folders without overwriting, and hands back either the new location or an error.
 * Every move goes through move_no_replace, which reports an errno value; the two callers above it
 * try one numbered name after another and read EEXIST as "try the next one", while other errors
 * end the search. For the trash, a record is written under info/ before the item itself is moved
 * into files/, and that record is removed again if the move fails.
 */
#include "desktop/file_moves.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace tovak::desktop {

namespace fs = std::filesystem;

namespace {

// Attempt 0 is the plain name, so the numbers run from 1 to 999 before a search gives up.
constexpr int kMaxNameTries = 1000;

// Works on bytes, not characters: a blank (0x20) becomes "%20" and "中" becomes "%E4%B8%AD". A "%"
// is itself encoded as "%25", so decoding stays unambiguous, and a newline in a name cannot start
// a new line in the record.
std::string percent_encode_path(const std::string& path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : path) {
        // Where char is signed, bytes from 0x80 up would be negative and the shift below would
        // index outside kHex.
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0F]);
        }
    }
    return out;
}

std::string local_timestamp(std::chrono::system_clock::time_point now) {
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    localtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
    return text;
}

// "a.txt", then "a (1).txt", "a (2).txt", … (the whole name for files without a suffix or
// hidden-looking names).
std::string numbered_name(const std::string& name, int n, const char* pattern) {
    if (n == 0) return name;
    // Only the last suffix is split off: "a.tar.gz" with n = 2 and " (%d)" gives "a.tar (2).gz",
    // while ".bashrc" has no extension and gives ".bashrc (2)". The pattern must hold exactly one
    // int conversion.
    const fs::path plain(name);
    const std::string stem = plain.stem().string();
    const std::string ext = plain.extension().string();
    char number[16];
    std::snprintf(number, sizeof number, pattern, n);
    return stem + number + ext;
}

tl::expected<void, std::string> ensure_dir(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return tl::unexpected("无法创建文件夹“" + dir.string() + "”：" + ec.message());
    return {};
}

bool write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        // A write may take only part of the text, so the loop goes on from the first byte not yet
        // written.
        const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return false;
        done += static_cast<std::size_t>(wrote);
    }
    return true;
}

}  // namespace

tl::expected<void, int> move_no_replace(const fs::path& from, const fs::path& to) {
    // The kernel checks for the target and renames in one step, so another process cannot create
    // `to` in between.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return {};
    }
    const int failed = errno;
    // Other errors go back unchanged, because callers tell EEXIST and EXDEV apart.
    if (failed != EINVAL && failed != ENOSYS) return tl::unexpected(failed);
    // File systems without RENAME_NOREPLACE: a hard link fails when the name is taken.
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) return tl::unexpected(errno);
    // Folders cannot be hard-linked, so for them the error of the first attempt is the answer.
    if (!S_ISREG(st.st_mode)) return tl::unexpected(failed);
    if (::link(from.c_str(), to.c_str()) != 0) return tl::unexpected(errno);
    if (::unlink(from.c_str()) != 0) {
        // Saved first, since the unlink that takes back the new name may overwrite errno.
        const int unlink_failed = errno;
        ::unlink(to.c_str());
        return tl::unexpected(unlink_failed);
    }
    return {};
}

tl::expected<fs::path, std::string> move_to_free_name(const fs::path& from, const fs::path& dir,
                                                      const std::string& name) {
    for (int n = 0; n < kMaxNameTries; ++n) {
        const fs::path to = dir / numbered_name(name, n, " (%d)");
        auto moved = move_no_replace(from, to);
        if (moved) return to;
        if (moved.error() != EEXIST) {
            return tl::unexpected("无法移动“" + from.string() + "”：" +
                                  std::strerror(moved.error()));
        }
    }
    return tl::unexpected("“" + dir.string() + "”中的同名文件太多");
}

fs::path home_trash_dir(const fs::path& home, const std::optional<std::string>& data_home) {
    // A relative or empty value is ignored: "/data" gives /data/Trash, "data" gives the folder
    // under the home.
    const bool own = data_home && !data_home->empty() && data_home->front() == '/';
    return (own ? fs::path(*data_home) : home / ".local" / "share") / "Trash";
}

tl::expected<Trashed, std::string> move_to_trash(const fs::path& trash_dir, const fs::path& item,
                                                 std::chrono::system_clock::time_point now) {
    const fs::path files = trash_dir / "files";
    const fs::path info = trash_dir / "info";
    std::error_code ec;
    // Must be asked before ensure_dir, which creates trash_dir as a parent. A trash that was
    // already there keeps its permissions.
    const bool new_trash = !fs::exists(trash_dir, ec);
    if (auto made = ensure_dir(files); !made) return tl::unexpected(made.error());
    if (auto made = ensure_dir(info); !made) return tl::unexpected(made.error());
    // What is thrown away stays the user's own.
    if (new_trash) fs::permissions(trash_dir, fs::perms::owner_all, fs::perm_options::replace, ec);

    const std::string record = "[Trash Info]\nPath=" + percent_encode_path(item.string()) +
                               "\nDeletionDate=" + local_timestamp(now) + "\n";
    for (int n = 0; n < kMaxNameTries; ++n) {
        const std::string name = numbered_name(item.filename().string(), n, ".%d");
        // The info file is made first and exclusively: it reserves the name.
        const fs::path info_file = info / (name + ".trashinfo");
        const int fd = ::open(info_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return tl::unexpected("无法写入回收站：" + std::string(std::strerror(errno)));
        }
        const bool written = write_all(fd, record);
        ::close(fd);
        if (!written) {
            ::unlink(info_file.c_str());
            return tl::unexpected(std::string("无法写入回收站的记录文件"));
        }
        const fs::path stored = files / name;
        auto moved = move_no_replace(item, stored);
        if (moved) return Trashed{stored, info_file};
        ::unlink(info_file.c_str());
        // Here files/ holds an entry that has no record under this name. The reservation is
        // already released, so the next number is tried, for example "a.1.txt" after "a.txt".
        if (moved.error() == EEXIST) continue;
        // A rename cannot cross file systems and no copy is attempted, so the item stays where it
        // was.
        if (moved.error() == EXDEV) {
            return tl::unexpected(std::string("文件与回收站不在同一个文件系统上，无法移到回收站"));
        }
        return tl::unexpected("无法移到回收站：" + std::string(std::strerror(moved.error())));
    }
    return tl::unexpected(std::string("回收站中的同名文件太多"));
}

}  // namespace tovak::desktop
