// A failure inside the Host: what went wrong (the code) and the system's or the check's own
// words (the detail). The text the page sees is formed from both only where a command answers
// (bridge/error_text.h), so services never carry the page's wording.
#pragma once

#include <string>
#include <tl/expected.hpp>

namespace tovak {

enum class ErrorCode {
    // session files
    create_dir_failed,
    write_failed,
    read_failed,
    unscramble_failed,
    decode_failed,
    clear_failed,
    recreate_dir_failed,
    delete_failed,
    // clipboard and the open dialog
    clipboard_lock_poisoned,
    read_files_failed,
    clipboard_connection,
    read_image_failed,
    no_home_folder,
    create_temp_dir_failed,
    path_not_unicode,
    save_image_failed,
    dialog_cancelled,
};

struct HostError {
    ErrorCode code;
    std::string detail;
};

template <typename T>
using HostResult = tl::expected<T, HostError>;

inline tl::unexpected<HostError> host_error(ErrorCode code, std::string detail = {}) {
    return tl::unexpected(HostError{code, std::move(detail)});
}

}  // namespace tovak
