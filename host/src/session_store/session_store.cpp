#include "session_store/session_store.h"

#include <algorithm>
#include <mutex>

#include "common/utf8.h"
#include "platform/platform.h"
#include "session_store/scramble.h"

namespace tovak::session_store {
namespace fs = std::filesystem;

namespace {

// Turns an errno-style number into an error result carrying the system's text for it.
tl::unexpected<HostError> fail_errno(ErrorCode code, int error) {
    return host_error(code, platform::os_error_text(error));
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
    // Since "." and "/" are not allowed, an id such as "../mk" cannot name a path outside the
    // subdir's folder.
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
    if (auto problem = subdir_problem(subdir)) {
        // A bad subdir is reported under the code of the step that would have used it, folder
        // creation; a bad sessionid under that of the write.
        return host_error(ErrorCode::create_dir_failed, *problem);
    }
    if (auto problem = sessionid_problem(sessionid)) {
        return host_error(ErrorCode::write_failed, *problem);
    }

    const fs::path folder = data_dir_ / subdir;
    if (const auto created = platform::create_private_directories(folder); !created) {
        return fail_errno(ErrorCode::create_dir_failed, created.error());
    }

    const fs::path path = folder / sessionid;
    std::string path_text = path.string();
    // Scrambling works in place, so it needs its own copy; content is only a view of the caller's
    // text.
    std::string bytes(content);
    scramble_bytes(bytes);

    // Declared outside the block so that the lock is released before the result is looked at.
    tl::expected<void, int> written;
    {
        // lock keeps the PathLock alive; it is declared before guard and therefore outlives it.
        const auto lock = locks_.lock_for_path(path_text);
        std::lock_guard guard(*lock);
        if (locked_hook_) locked_hook_(path_text);
        written = platform::replace_file(path, bytes);
    }
    if (!written) return fail_errno(ErrorCode::write_failed, written.error());
    return common::to_utf8_lossy(path_text);
}

TextResult SessionStore::read(std::string_view sessionid, std::string_view subdir) {
    if (auto problem = subdir_problem(subdir)) return host_error(ErrorCode::read_failed, *problem);
    if (auto problem = sessionid_problem(sessionid)) {
        return host_error(ErrorCode::read_failed, *problem);
    }

    const fs::path path = data_dir_ / subdir / sessionid;
    // Must be the same text as save builds, since the registry finds the lock by that string.
    const std::string path_text = path.string();
    tl::expected<std::string, int> bytes;
    {
        const auto lock = locks_.lock_for_path(path_text);
        std::lock_guard guard(*lock);
        if (locked_hook_) locked_hook_(path_text);
        bytes = platform::read_whole_file(path);
    }
    if (!bytes) return fail_errno(ErrorCode::read_failed, bytes.error());
    scramble_bytes(*bytes);
    // Scrambled bytes need not be UTF-8, so the check has to follow the unscrambling.
    if (auto problem = common::utf8_error(*bytes)) {
        return host_error(ErrorCode::unscramble_failed, *problem);
    }
    // *bytes is part of a local variable, so without std::move the text would be copied into the
    // result.
    return std::move(*bytes);
}

TextResult SessionStore::read_file(std::string_view sessionid, std::string_view subdir) {
    if (auto problem = subdir_problem(subdir)) return host_error(ErrorCode::read_failed, *problem);
    if (auto problem = sessionid_problem(sessionid)) {
        return host_error(ErrorCode::read_failed, *problem);
    }

    auto bytes = platform::read_whole_file(data_dir_ / subdir / sessionid);
    if (!bytes) return fail_errno(ErrorCode::read_failed, bytes.error());
    if (auto problem = common::utf8_error(*bytes)) {
        return host_error(ErrorCode::decode_failed, *problem);
    }
    return std::move(*bytes);
}

VoidResult SessionStore::remove(std::string_view sessionid, std::string_view subdir) {
    if (auto problem = subdir_problem(subdir))
        return host_error(ErrorCode::delete_failed, *problem);
    if (auto problem = sessionid_problem(sessionid)) {
        return host_error(ErrorCode::delete_failed, *problem);
    }

    const fs::path path = data_dir_ / subdir / sessionid;
    const std::string path_text = path.string();
    const auto lock = locks_.lock_for_path(path_text);
    std::lock_guard guard(*lock);
    if (locked_hook_) locked_hook_(path_text);
    std::error_code error;
    fs::remove(path, error);
    if (error) return fail_errno(ErrorCode::delete_failed, error.value());
    return {};
}

VoidResult SessionStore::clear(std::string_view subdir) {
    if (auto problem = subdir_problem(subdir)) return host_error(ErrorCode::clear_failed, *problem);

    const fs::path folder = data_dir_ / subdir;
    if (!platform::path_exists(folder)) return {};

    std::error_code error;
    fs::remove_all(folder, error);
    if (error) return fail_errno(ErrorCode::clear_failed, error.value());
    // remove_all deletes the folder itself too, so it is made again, empty.
    if (const auto recreated = platform::create_private_directories(folder); !recreated) {
        return fail_errno(ErrorCode::recreate_dir_failed, recreated.error());
    }
    return {};
}

}  // namespace tovak::session_store
