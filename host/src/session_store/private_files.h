// Folders and files only their owner can read: the Host's data may hold private texts, and the
// process umask (often 022) would otherwise leave them readable by every user.
#pragma once

#include <filesystem>
#include <system_error>

namespace tovak::session_store {

inline constexpr unsigned kPrivateFolderMode = 0700;
inline constexpr unsigned kPrivateFileMode = 0600;

// Creates `folder` and its missing parents with mode 0700; existing folders keep their mode.
std::error_code create_private_directories(const std::filesystem::path& folder);

}  // namespace tovak::session_store
