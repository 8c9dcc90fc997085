// Canonical text forms of executable paths, so that the launch scan can compare the server
// path with the paths of running processes.
#pragma once

#include <string>
#include <string_view>

namespace tovak::server_control {

// Windows rules, on a UTF-8 text (runs on any platform):
//  1. the path is rebuilt from its parts: prefix, root, then the names joined with "\"
//     ("/" also separates outside verbatim paths; repeated separators collapse; "." names
//     disappear except a leading one of a relative path; ".." stays; in a verbatim path
//     every name is taken literally, so "." stays there too);
//  2. a verbatim drive prefix "\\?\C:" loses its four characters "\\?\" when the rest is an
//     ordinary path: every name at most 255 UTF-16 units, without control characters or any
//     of " * / : < > ? \ |, not ending in a blank or a dot, and not "." or "..", no name
//     whose stem (trailing dots and blanks removed) is a reserved device name (CON, PRN, AUX,
//     NUL, COM1-9, LPT1-9, any case), and the whole path at most 260 UTF-16 units;
//  3. bytes that are not UTF-8 become U+FFFD.
std::string normalize_windows_path(std::string_view path);

// POSIX rules: repeated "/" collapse, "." names disappear (a leading one of a relative path
// stays), ".." stays, a trailing "/" goes; bytes that are not UTF-8 become U+FFFD.
std::string normalize_posix_path(std::string_view path);

// The native rules of the platform the Host is built for.
std::string normalize_path(std::string_view path);

// Replaces every byte sequence that is not UTF-8 with U+FFFD.
std::string to_valid_utf8(std::string_view text);

// Number of UTF-16 code units of a UTF-8 text.
std::size_t utf16_length(std::string_view utf8);

// Full Unicode lower-case mapping.
std::string unicode_lowercase(std::string_view utf8);

}  // namespace tovak::server_control
