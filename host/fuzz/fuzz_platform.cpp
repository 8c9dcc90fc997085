/*
 * Answers platform calls with fixed results so that commands run without a desktop: clipboard
 * reads fail, clearing caches succeeds without doing anything, and launches report failure. The
 * home folder is the path last given to configure(), and an empty path before that.
 */
#include "fuzz_platform.h"

#include "platform/platform.h"

namespace tovak::fuzz_platform {
namespace {

std::filesystem::path configured_home;

}  // namespace

void configure(const std::filesystem::path& home) { configured_home = home; }

}  // namespace tovak::fuzz_platform

namespace tovak::platform {

std::optional<std::filesystem::path> home_dir() { return fuzz_platform::configured_home; }

tl::expected<ClipboardFileList, std::string> clipboard_read_file_list() {
    return tl::unexpected(std::string("no display connection"));
}

tl::expected<std::unique_ptr<ClipboardImage>, ClipboardImageError> clipboard_read_image() {
    return tl::unexpected(
        ClipboardImageError{ClipboardImageError::Kind::connection, "no display connection"});
}

tl::expected<void, std::string> clear_web_caches() { return {}; }

bool launch_detached(const std::string&, const std::vector<std::string>&) { return false; }

}  // namespace tovak::platform
