// Files and error texts through POSIX calls.
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/platform.h"

namespace tovak::platform {
namespace fs = std::filesystem;

namespace {

constexpr mode_t private_folder_mode = 0700;
// Modes given to mkdir and open apply only to what the call creates, and the umask can only take
// bits away.
constexpr mode_t private_file_mode = 0600;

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
        // Linux releases the descriptor even when close reports an error. Forgetting it here keeps
        // the destructor from closing a number that another thread may have been given since.
        fd_ = -1;
        return result;
    }

  private:
    int fd_;
};

// Returns 0 or the errno value. write may accept only part of the bytes, so the loop continues
// with the rest, and a call interrupted by a signal is repeated.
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

tl::expected<void, int> outcome(int error) {
    if (error != 0) return tl::unexpected(error);
    return {};
}

}  // namespace

// Example: error 2 gives "No such file or directory (os error 2)".
std::string os_error_text(int error) {
    char buffer[256];
    // GNU strerror_r returns a pointer that may or may not point into buffer.
    const char* message = strerror_r(error, buffer, sizeof buffer);
    return std::string(message) + " (os error " + std::to_string(error) + ")";
}

tl::expected<std::string, int> read_whole_file(const fs::path& path) {
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) return tl::unexpected(errno);
    std::string bytes;
    struct stat info {};
    // The size is only a hint that saves reallocations. Files under /proc report 0 and a file can
    // grow meanwhile, so the loop reads until read returns 0.
    if (::fstat(file.get(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
        bytes.reserve(static_cast<std::size_t>(info.st_size));
    }
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t count = ::read(file.get(), buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR) continue;
            return tl::unexpected(errno);
        }
        if (count == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(count));
    }
    return bytes;
}

tl::expected<void, int> create_private_directories(const fs::path& folder) {
    fs::path partial;
    for (const auto& part : folder) {
        partial /= part;
        // For /a/b this tries /, /a and /a/b in turn. EEXIST counts as success, and existing
        // folders keep their mode.
        if (::mkdir(partial.c_str(), private_folder_mode) == 0 || errno == EEXIST) continue;
        return tl::unexpected(errno);
    }
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) return tl::unexpected(errno);
    // EEXIST is also what mkdir gives for a plain file, so the final path is checked to be a
    // folder.
    if (!S_ISDIR(info.st_mode)) return tl::unexpected(ENOTDIR);
    return {};
}

bool path_exists(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

// Writes a new file beside the target and renames it over the target, so other readers see the old
// contents or the new. The target also ends up with the new file's private mode, whatever it had
// before.
tl::expected<void, int> replace_file(const fs::path& target, std::string_view bytes) {
    static std::atomic<unsigned long> counter{0};
    const fs::path folder = target.parent_path();
    fs::path temp;
    int fd = -1;
    do {
        // The temporary sits in the target's folder because rename cannot cross file systems. The
        // process id separates processes and the counter separates calls within one; a leftover
        // name gives EEXIST and the next number is tried.
        temp = folder / (".save-" + std::to_string(::getpid()) + "-" +
                         std::to_string(counter.fetch_add(1)) + ".tmp");
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, private_file_mode);
    } while (fd < 0 && errno == EEXIST);
    if (fd < 0) return tl::unexpected(errno);

    FileDescriptor file(fd);
    int error = write_all(file.get(), bytes);
    // The data is flushed before the rename, or a power loss could leave the target's name on an
    // empty file.
    if (error == 0 && ::fsync(file.get()) != 0) error = errno;
    // The first error is the one reported; a later failure of close does not overwrite it.
    if (file.close() != 0 && error == 0) error = errno;
    if (error == 0 && ::rename(temp.c_str(), target.c_str()) != 0) error = errno;
    if (error != 0) ::unlink(temp.c_str());
    return outcome(error);
}

// Writes in place, without a temporary or a flush. Use replace_file where the old contents must
// survive a failure.
tl::expected<void, int> write_private_file(const fs::path& path, std::string_view bytes) {
    FileDescriptor file(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, private_file_mode));
    if (file.get() < 0) return tl::unexpected(errno);
    int error = write_all(file.get(), bytes);
    if (file.close() != 0 && error == 0) error = errno;
    return outcome(error);
}

std::tm local_time_now() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return local;
}

}  // namespace tovak::platform
