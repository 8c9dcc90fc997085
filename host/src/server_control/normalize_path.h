// The canonical text form of executable paths, so that the launch scan can compare the server
// path with the paths of running processes.
#pragma once

#include <string>
#include <string_view>

namespace tovak::server_control {

// POSIX rules: repeated "/" collapse, "." names disappear (a leading one of a relative path
// stays), ".." stays, a trailing "/" goes; bytes that are not UTF-8 become U+FFFD.
std::string normalize_posix_path(std::string_view path);

}  // namespace tovak::server_control
