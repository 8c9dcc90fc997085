/*
 * Creates a folder path one component at a time, then checks that the result is a directory.
 */
#include "session_store/private_files.h"

#include <sys/stat.h>

#include <cerrno>

namespace tovak::session_store {

std::error_code create_private_directories(const std::filesystem::path& folder) {
    std::filesystem::path partial;
    for (const auto& part : folder) {
        partial /= part;
        if (::mkdir(partial.c_str(), kPrivateFolderMode) == 0 || errno == EEXIST) continue;
        return {errno, std::generic_category()};
    }
    struct stat info {};
    // EEXIST above also covers a plain file as the last component; this check is what turns that
    // into ENOTDIR.
    if (::stat(folder.c_str(), &info) != 0) return {errno, std::generic_category()};
    if (!S_ISDIR(info.st_mode)) return {ENOTDIR, std::generic_category()};
    return {};
}

}  // namespace tovak::session_store
