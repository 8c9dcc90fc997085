/*
 * Turns raw clipboard contents and open-dialog outcomes into values or coded HostErrors. For
 * copied files, AppClipboard reads the list under its mutex, paths_from_file_list splits it into
 * lines, and local_path_from_uri turns each file URI into a path or drops it. For a pasted image,
 * save_pasted_image reads the image first, then settles the folder and file name from the
 * environment it is given, and writes the PNG last. Taking the clipboard and the environment as
 * parameters keeps that function free of direct clipboard, home-folder and clock lookups.
 */
#include "clipboard/clipboard.h"

#include <exception>
#include <filesystem>

#include "common/text.h"
#include "common/utf8.h"

namespace tovak::clipboard {
namespace {

// The views point into `text`, which must outlive them. Blank lines in the middle are kept, but a
// final line break adds no empty line: "a\r\nb\n" gives "a" and "b".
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
    if (!common::starts_with_ignoring_ascii_case(uri, scheme)) return std::nullopt;
    std::string_view rest = uri.substr(scheme.size());
    const std::size_t path_start = rest.find('/');
    if (path_start == std::string_view::npos) return std::nullopt;
    const std::string_view host = rest.substr(0, path_start);
    if (!host.empty() && !common::equals_ignoring_ascii_case(host, "localhost"))
        return std::nullopt;
    std::string_view path = rest.substr(path_start);
    // The query and fragment are cut before decoding, so an escaped "%23" survives as a "#" in the
    // file name: "/a%23b?x" becomes "/a#b".
    path = path.substr(0, path.find_first_of("?#"));
    auto decoded = common::percent_decode(path);
    if (!decoded || decoded->find('\0') != std::string::npos) return std::nullopt;
    return decoded;
}

std::vector<std::string> paths_from_file_list(const ClipboardFileList& list) {
    std::vector<std::string_view> lines = lines_of(list.text);
    std::size_t first = 0;
    // This format may open with a line naming the operation; it is skipped whether the files were
    // copied or cut.
    if (list.format == FileListFormat::gnome_copied_files && !lines.empty() &&
        (lines[0] == "copy" || lines[0] == "cut")) {
        first = 1;
    }
    std::vector<std::string> paths;
    for (std::size_t i = first; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        // "#" marks a comment in a URI list alone; in the other format such a line goes on to
        // local_path_from_uri, which drops it for lacking the scheme.
        if (line.empty() || (list.format == FileListFormat::uri_list && line.front() == '#')) {
            continue;
        }
        if (auto path = local_path_from_uri(line)) paths.push_back(common::to_utf8_lossy(*path));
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

PathsResult AppClipboard::pasted_file_paths() {
    std::lock_guard guard(mutex_);
    if (poisoned_) return host_error(ErrorCode::clipboard_lock_poisoned);
    try {
        // A failure returned as a value leaves the lock usable for the next call; an exception
        // caught below does not.
        auto list = access_.read_file_list();
        if (!list) return host_error(ErrorCode::read_files_failed, list.error());
        auto paths = paths_from_file_list(*list);
        if (paths.empty()) {
            return host_error(ErrorCode::read_files_failed, "the clipboard holds no local files");
        }
        return paths;
    } catch (const std::exception& failure) {
        poisoned_ = true;
        return host_error(ErrorCode::read_files_failed, failure.what());
    }
}

PastedImageEnvironment current_pasted_image_environment() {
    PastedImageEnvironment environment;
    if (auto home = platform::home_dir()) environment.home = home->string();
    environment.local_time = platform::local_time_now();
    return environment;
}

TextResult save_pasted_image(ClipboardAccess& access, const PastedImageEnvironment& environment) {
    auto image = access.read_image();
    if (!image) {
        // A missing display connection gets its own code; other read failures share
        // read_image_failed and differ in the detail.
        const auto code = image.error().kind == ClipboardImageError::Kind::connection
                              ? ErrorCode::clipboard_connection
                              : ErrorCode::read_image_failed;
        return host_error(code, image.error().detail);
    }
    if (!environment.home || environment.home->empty()) {
        return host_error(ErrorCode::no_home_folder);
    }

    const std::filesystem::path folder = std::filesystem::path(*environment.home) / "Tovak" / "tmp";
    if (!platform::path_exists(folder)) {
        if (const auto created = platform::create_private_directories(folder); !created) {
            return host_error(ErrorCode::create_temp_dir_failed,
                              platform::os_error_text(created.error()));
        }
    }

    const std::string path = (folder / pasted_image_file_name(environment.local_time)).string();
    // The path is returned as text, so it is checked before anything is written and no file is
    // left behind under a name that cannot be reported.
    if (common::utf8_error(path)) return host_error(ErrorCode::path_not_unicode);
    if ((*image)->empty()) return host_error(ErrorCode::save_image_failed, "image is empty");
    if (auto saved = (*image)->save_png(path); !saved) {
        return host_error(ErrorCode::save_image_failed, saved.error());
    }
    return path;
}

TextResult chosen_file_result(const std::optional<std::string>& chosen) {
    if (!chosen) return host_error(ErrorCode::dialog_cancelled);
    return common::to_utf8_lossy(*chosen);
}

}  // namespace tovak::clipboard
