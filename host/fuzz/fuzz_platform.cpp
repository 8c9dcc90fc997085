/*
 * Gives the program its platform functions for a run without a display: clipboard reads fail with
 * an error, the open dialog reports no choice, clearing the web caches succeeds without doing
 * anything, and no process is launched.
 */
#include "fuzz_platform.h"

#include <stdlib.h>

#include "platform/platform.h"

namespace tovak::fuzz_platform {

// The final 1 replaces a HOME that is already set, so lookups of HOME made before this call see
// the old folder.
void configure(const std::filesystem::path& home) { setenv("HOME", home.c_str(), 1); }

}  // namespace tovak::fuzz_platform

namespace tovak::platform {

tl::expected<ClipboardFileList, std::string> clipboard_read_file_list() {
    return tl::unexpected(std::string("no display connection"));
}

tl::expected<std::unique_ptr<ClipboardImage>, ClipboardImageError> clipboard_read_image() {
    return tl::unexpected(
        ClipboardImageError{ClipboardImageError::Kind::connection, "no display connection"});
}

std::optional<std::filesystem::path> show_open_file_dialog() { return std::nullopt; }

tl::expected<void, std::string> clear_web_caches() { return {}; }

bool launch_detached(const std::string&, const std::vector<std::string>&) { return false; }

}  // namespace tovak::platform
