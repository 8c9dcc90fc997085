/*
 * Works out the data folders from a snapshot of environment variables and manages the key file
 * "mk" in the Host's folder. `ensure_request_key` reads that file, or creates it through a
 * temporary file and a rename, and hashes its bytes with a suffix into the request key.
 * `KeyFileWatch` compares file stamps and derives the key again, the same way, when the file has
 * changed.
 */
#include "storage/paths.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include "protocol/protocol.h"

namespace tovak::storage {
namespace fs = std::filesystem;

// The values are positional and share one type, so their order must match the fields of
// Environment; a swap would still compile. A variable set to "" stays distinct from an unset one.
Environment Environment::from_process() {
    const auto set = [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        return value ? std::optional<std::string>(value) : std::nullopt;
    };
    return Environment{set("XDG_DATA_HOME"),
                       set("HOME"),
                       set("XDG_CONFIG_HOME"),
                       set("XDG_DATA_DIRS"),
                       set("DISPLAY"),
                       set("WAYLAND_DISPLAY"),
                       set("DBUS_SESSION_BUS_ADDRESS"),
                       set("XDG_RUNTIME_DIR"),
                       set("TOVAK_BROWSER_HEADLESS")};
}

fs::path home_dir(const Environment& env) {
    if (env.home && !env.home->empty()) return fs::path(*env.home);
    // getpwuid returns storage that a later call may overwrite, so the path is copied at once.
    if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr)
        return fs::path(pw->pw_dir);
    return fs::path("/tmp");
}

fs::path data_root(const Environment& env) {
    // With XDG_DATA_HOME="data" and HOME="/srv/u" the relative value is skipped and the result is
    // /srv/u/.local/share.
    if (env.xdg_data_home && !env.xdg_data_home->empty() &&
        fs::path(*env.xdg_data_home).is_absolute())
        return fs::path(*env.xdg_data_home);
    return home_dir(env) / ".local" / "share";
}

fs::path server_data_dir(const Environment& env) { return data_root(env) / "tovak-server"; }

fs::path host_data_dir(const Environment& env) { return data_root(env) / TOVAK_APP_ID; }

std::vector<fs::path> app_data_dirs(const Environment& env) {
    return {server_data_dir(env), host_data_dir(env)};
}

// The bytes are hashed exactly as stored, so even a trailing newline in the key file gives a
// different key.
std::string request_key_from_bytes(std::string_view bytes, std::string_view suffix) {
    std::string input(bytes);
    input.append(suffix);
    return protocol::sha256_hex(input);
}

tl::expected<void, std::string> ensure_private_dir(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    // create_directories returns false for a folder that already exists, so success is judged by
    // the error code and the folder itself.
    if (ec || !fs::is_directory(dir)) return tl::unexpected("cannot create folder " + dir.string());
    ::chmod(dir.c_str(), 0700);
    return {};
}

namespace {

// The key file's bytes; nothing when it does not exist; an error when it is there but cannot
// be read (a folder, no permission).
tl::expected<std::optional<std::string>, std::string> read_key_file(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::nullopt;
        return tl::unexpected(file.string() + ": " + std::strerror(errno));
    }
    std::string content;
    char buffer[4096];
    while (true) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            // close() may overwrite errno, so it is saved first. A folder opens read-only without
            // error and fails only at read, which brings it here.
            const int error = errno;
            ::close(fd);
            return tl::unexpected(file.string() + ": " + std::strerror(error));
        }
        if (got == 0) break;
        content.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return content;
}

// Random text rather than raw bytes: the Host reads the key file as UTF-8.
tl::expected<std::string, std::string> write_new_key_file(const fs::path& file) {
    std::array<unsigned char, 32> random{};
    if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1)
        return tl::unexpected(std::string("no random source for the key file"));
    const std::string content = protocol::sha256_hex(
        std::string_view(reinterpret_cast<const char*>(random.data()), random.size()));
    // The temporary file sits in the same folder so that rename can replace the target in one
    // step; readers do not see a half-written key.
    const fs::path temp = file.string() + ".new";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return tl::unexpected("cannot write " + temp.string());
    const bool written =
        ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()) &&
        ::fsync(fd) == 0;
    ::close(fd);
    if (!written) {
        ::unlink(temp.c_str());
        return tl::unexpected("cannot write " + temp.string());
    }
    // A concurrent writer (the Host's installer, a second server) may have won the race;
    // keep whatever non-empty file is there.
    if (auto existing = read_key_file(file); existing && *existing && !(*existing)->empty()) {
        ::unlink(temp.c_str());
        // Return the bytes on disk, not our own, or the derived key would not match the file.
        return **existing;
    }
    if (::rename(temp.c_str(), file.c_str()) != 0) {
        ::unlink(temp.c_str());
        return tl::unexpected("cannot write " + file.string());
    }
    return content;
}

}  // namespace

tl::expected<std::string, std::string> ensure_request_key(const fs::path& host_dir) {
    if (auto made = ensure_private_dir(host_dir); !made) return tl::unexpected(made.error());
    const fs::path file = host_dir / "mk";
    auto content = read_key_file(file);
    // An unreadable file is an error and is not replaced; only a missing or empty one leads to a
    // new key.
    if (!content) return tl::unexpected(content.error());
    if (!*content || (*content)->empty()) {
        auto created = write_new_key_file(file);
        if (!created) return tl::unexpected(created.error());
        return request_key_from_bytes(*created);
    }
    return request_key_from_bytes(**content);
}

// If the file is missing now, `seen_` stays empty and its later appearance counts as a change.
KeyFileWatch::KeyFileWatch(fs::path host_dir) : file_(std::move(host_dir) / "mk") {
    seen_ = stamp();
}

std::optional<KeyFileWatch::Stamp> KeyFileWatch::stamp() const {
    struct stat st {};
    if (::stat(file_.c_str(), &st) != 0) return std::nullopt;
    // Device and inode reveal a file replaced by rename; size and modification time reveal a
    // rewrite in place.
    return Stamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

std::optional<std::string> KeyFileWatch::changed_key() {
    std::lock_guard lock(mutex_);
    const auto now = stamp();
    if (!now || now == seen_) return std::nullopt;
    auto content = read_key_file(file_);
    if (!content || !*content || (*content)->empty()) return std::nullopt;
    // Updated only after a successful read, so an empty or unreadable file is tried again on the
    // next call. The stamp was taken before reading, so a write in between still differs from it
    // next time.
    seen_ = now;
    return request_key_from_bytes(**content);
}

}  // namespace tovak::storage
