#include "clipboard/clipboard.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <system_error>

#include "session_store/os_error.h"
#include "session_store/private_files.h"
#include "session_store/utf8.h"

namespace tovak::clipboard {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::string> percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        if (i + 2 >= text.size()) return std::nullopt;
        const int high = hex_value(text[i + 1]);
        const int low = hex_value(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    return out;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

}  // namespace

std::optional<std::string> local_path_from_uri(std::string_view uri) {
    constexpr std::string_view scheme = "file://";
    if (uri.size() < scheme.size() || !equals_ignoring_case(uri.substr(0, scheme.size()), scheme)) {
        return std::nullopt;
    }
    std::string_view rest = uri.substr(scheme.size());
    const std::size_t path_start = rest.find('/');
    if (path_start == std::string_view::npos) return std::nullopt;
    const std::string_view host = rest.substr(0, path_start);
    if (!host.empty() && !equals_ignoring_case(host, "localhost")) return std::nullopt;
    std::string_view path = rest.substr(path_start);
    path = path.substr(0, path.find_first_of("?#"));
    auto decoded = percent_decode(path);
    if (!decoded || decoded->find('\0') != std::string::npos) return std::nullopt;
    return decoded;
}

std::vector<std::string> paths_from_file_list(const ClipboardFileList& list) {
    std::vector<std::string_view> lines = lines_of(list.text);
    std::size_t first = 0;
    if (list.format == FileListFormat::gnome_copied_files && !lines.empty() &&
        (lines[0] == "copy" || lines[0] == "cut")) {
        first = 1;
    }
    std::vector<std::string> paths;
    for (std::size_t i = first; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        if (line.empty() || (list.format == FileListFormat::uri_list && line.front() == '#')) {
            continue;
        }
        if (auto path = local_path_from_uri(line))
            paths.push_back(session_store::to_utf8_lossy(*path));
    }
    return paths;
}

std::string pasted_image_file_name(const std::tm& local_time) {
    char stamp[64];
    const std::size_t size = std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%H-%M-%S", &local_time);
    return "image_" + std::string(stamp, size) + ".png";
}

tl::expected<ClipboardFileList, std::string> SystemClipboard::read_file_list() {
    return platform::clipboard_read_file_list();
}

tl::expected<std::unique_ptr<ClipboardImage>, ClipboardImageError> SystemClipboard::read_image() {
    return platform::clipboard_read_image();
}

AppClipboard& app_clipboard() {
    static SystemClipboard system_clipboard;
    static AppClipboard clipboard(system_clipboard);
    return clipboard;
}

PathsResult AppClipboard::pasted_file_paths() {
    std::lock_guard guard(mutex_);
    if (poisoned_) return tl::make_unexpected(std::string(kPoisonedLock));
    try {
        auto list = access_.read_file_list();
        if (!list) return tl::make_unexpected(std::string(kReadFilesFailed) + list.error());
        auto paths = paths_from_file_list(*list);
        if (paths.empty()) {
            return tl::make_unexpected(std::string(kReadFilesFailed) +
                                       "the clipboard holds no local files");
        }
        return paths;
    } catch (const std::exception& failure) {
        poisoned_ = true;
        return tl::make_unexpected(std::string(kReadFilesFailed) + failure.what());
    }
}

PastedImageEnvironment current_pasted_image_environment() {
    PastedImageEnvironment environment;
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        environment.home = home;
    }
    const std::time_t now = std::time(nullptr);
    localtime_r(&now, &environment.local_time);
    return environment;
}

TextResult save_pasted_image(ClipboardAccess& access, const PastedImageEnvironment& environment) {
    auto image = access.read_image();
    if (!image) {
        if (image.error().kind == ClipboardImageError::Kind::connection) {
            return tl::make_unexpected(image.error().detail);
        }
        return tl::make_unexpected(std::string(kReadImageFailed) + image.error().detail);
    }
    if (!environment.home || environment.home->empty()) {
        return tl::make_unexpected(std::string(kNoHomeFolder));
    }

    const std::filesystem::path folder = std::filesystem::path(*environment.home) / "Tovak" / "tmp";
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) {
        if (const auto error = session_store::create_private_directories(folder)) {
            return tl::make_unexpected(std::string(kCreateTempDirFailed) +
                                       session_store::os_error_text(error.value()));
        }
    }

    const std::string path = (folder / pasted_image_file_name(environment.local_time)).string();
    if (session_store::utf8_error(path)) return tl::make_unexpected(std::string(kPathNotUnicode));
    if ((*image)->empty()) {
        return tl::make_unexpected(std::string(kSaveImageFailed) + "image is empty");
    }
    if (auto saved = (*image)->save_png(path); !saved) {
        return tl::make_unexpected(std::string(kSaveImageFailed) + saved.error());
    }
    return path;
}

TextResult chosen_file_result(const std::optional<std::string>& chosen) {
    if (!chosen) return tl::make_unexpected(std::string(kDialogCancelled));
    return session_store::to_utf8_lossy(*chosen);
}

}  // namespace tovak::clipboard
