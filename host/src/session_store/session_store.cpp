#include "session_store/session_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <system_error>

#include "session_store/os_error.h"
#include "session_store/private_files.h"
#include "session_store/scramble.h"
#include "session_store/utf8.h"

namespace tovak::session_store {
namespace fs = std::filesystem;

namespace {

tl::unexpected<std::string> fail(std::string_view prefix, const std::string& detail) {
    return tl::make_unexpected(std::string(prefix) + detail);
}

tl::unexpected<std::string> fail_errno(std::string_view prefix, int errnum) {
    return fail(prefix, os_error_text(errnum));
}

class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    // Closes now so that a failing close (deferred write errors) can be reported.
    int close() {
        const int result = ::close(fd_);
        fd_ = -1;
        return result;
    }

  private:
    int fd_;
};

}  // namespace

tl::expected<std::string, int> read_whole_file(const fs::path& path) {
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) return tl::make_unexpected(errno);
    std::string bytes;
    struct stat info {};
    if (::fstat(file.get(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
        bytes.reserve(static_cast<std::size_t>(info.st_size));
    }
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t count = ::read(file.get(), buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR) continue;
            return tl::make_unexpected(errno);
        }
        if (count == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(count));
    }
    return bytes;
}

namespace {

int write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t count = ::write(fd, bytes.data(), bytes.size());
        if (count < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        bytes.remove_prefix(static_cast<std::size_t>(count));
    }
    return 0;
}

// Writes bytes to a fresh temporary file beside target, flushes it to disk and renames
// it over target, so readers (and a crash) see either the old file or the new one.
// Returns 0 or errno.
int replace_file(const fs::path& target, std::string_view bytes) {
    static std::atomic<unsigned long> counter{0};
    const fs::path folder = target.parent_path();
    fs::path temp;
    int fd = -1;
    do {
        temp = folder / (".save-" + std::to_string(::getpid()) + "-" +
                         std::to_string(counter.fetch_add(1)) + ".tmp");
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kPrivateFileMode);
    } while (fd < 0 && errno == EEXIST);
    if (fd < 0) return errno;

    FileDescriptor file(fd);
    int error = write_all(file.get(), bytes);
    if (error == 0 && ::fsync(file.get()) != 0) error = errno;
    if (file.close() != 0 && error == 0) error = errno;
    if (error == 0 && ::rename(temp.c_str(), target.c_str()) != 0) error = errno;
    if (error != 0) ::unlink(temp.c_str());
    return error;
}

}  // namespace

std::optional<std::string> subdir_problem(std::string_view subdir) {
    if (subdir.size() == 1 && subdir[0] >= '0' && subdir[0] <= '4') return std::nullopt;
    return "subdir must be a chat kind code \"0\" to \"4\"";
}

std::optional<std::string> sessionid_problem(std::string_view sessionid) {
    constexpr std::size_t longest = 64;
    const auto allowed = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '-';
    };
    if (!sessionid.empty() && sessionid.size() <= longest &&
        std::all_of(sessionid.begin(), sessionid.end(), allowed)) {
        return std::nullopt;
    }
    return "sessionid must be 1 to 64 letters, digits, \"_\" or \"-\"";
}

SessionStore::SessionStore(fs::path data_dir, LockRegistry& locks)
    : data_dir_(std::move(data_dir)), locks_(locks) {}

TextResult SessionStore::save(std::string_view content, std::string_view sessionid,
                              std::string_view subdir) {
    if (auto problem = subdir_problem(subdir)) return fail(kCreateDirFailed, *problem);
    if (auto problem = sessionid_problem(sessionid)) return fail(kWriteFailed, *problem);

    const fs::path folder = data_dir_ / subdir;
    if (const auto error = create_private_directories(folder)) {
        return fail_errno(kCreateDirFailed, error.value());
    }

    const fs::path path = folder / sessionid;
    std::string path_text = path.string();
    std::string bytes(content);
    scramble_bytes(bytes);

    int write_error = 0;
    {
        const auto lock = locks_.lock_for_path(path_text);
        std::lock_guard guard(*lock);
        if (locked_hook_) locked_hook_(path_text);
        write_error = replace_file(path, bytes);
    }
    if (write_error != 0) return fail_errno(kWriteFailed, write_error);
    return to_utf8_lossy(path_text);
}

TextResult SessionStore::read(std::string_view sessionid, std::string_view subdir) {
    if (auto problem = subdir_problem(subdir)) return fail(kReadFailed, *problem);
    if (auto problem = sessionid_problem(sessionid)) return fail(kReadFailed, *problem);

    const fs::path path = data_dir_ / subdir / sessionid;
    const std::string path_text = path.string();
    tl::expected<std::string, int> bytes;
    {
        const auto lock = locks_.lock_for_path(path_text);
        std::lock_guard guard(*lock);
        if (locked_hook_) locked_hook_(path_text);
        bytes = read_whole_file(path);
    }
    if (!bytes) return fail_errno(kReadFailed, bytes.error());
    scramble_bytes(*bytes);
    if (auto problem = utf8_error(*bytes)) return fail(kUnscrambleFailed, *problem);
    return std::move(*bytes);
}

TextResult SessionStore::read_file(std::string_view sessionid, std::string_view subdir) {
    if (auto problem = subdir_problem(subdir)) return fail(kReadFailed, *problem);
    if (auto problem = sessionid_problem(sessionid)) return fail(kReadFailed, *problem);

    auto bytes = read_whole_file(data_dir_ / subdir / sessionid);
    if (!bytes) return fail_errno(kReadFailed, bytes.error());
    if (auto problem = utf8_error(*bytes)) return fail(kDecodeFailed, *problem);
    return std::move(*bytes);
}

VoidResult SessionStore::clear(std::string_view subdir) {
    if (auto problem = subdir_problem(subdir)) return fail(kClearFailed, *problem);

    const fs::path folder = data_dir_ / subdir;
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) return {};

    std::error_code error;
    fs::remove_all(folder, error);
    if (error) return fail_errno(kClearFailed, error.value());
    if (const auto recreated = create_private_directories(folder)) {
        return fail_errno(kRecreateFailed, recreated.value());
    }
    return {};
}

}  // namespace tovak::session_store
