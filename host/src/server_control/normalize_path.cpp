#include "server_control/normalize_path.h"

#include <glib.h>

#include <array>
#include <cctype>
#include <vector>

namespace tovak::server_control {

std::string to_valid_utf8(std::string_view text) {
    gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    std::string result(valid);
    g_free(valid);
    return result;
}

std::size_t utf16_length(std::string_view utf8) {
    std::size_t units = 0;
    for (const char c : utf8) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte & 0xC0) != 0x80) {
            ++units;  // a code point starts here
        }
        if (byte >= 0xF0) {
            ++units;  // beyond the basic plane: a surrogate pair
        }
    }
    return units;
}

std::string unicode_lowercase(std::string_view utf8) {
    const std::string valid = to_valid_utf8(utf8);
    gchar* lower = g_utf8_strdown(valid.data(), static_cast<gssize>(valid.size()));
    std::string result(lower);
    g_free(lower);
    return result;
}

namespace {

enum class PrefixKind { none, disk, unc, device, verbatim, verbatim_disk, verbatim_unc };

struct WindowsPath {
    PrefixKind kind = PrefixKind::none;
    std::string prefix;
    bool has_root = false;
    std::vector<std::string> names;
};

bool is_verbatim(PrefixKind kind) {
    return kind == PrefixKind::verbatim || kind == PrefixKind::verbatim_disk ||
           kind == PrefixKind::verbatim_unc;
}

bool starts_with(std::string_view text, std::string_view start) {
    return text.substr(0, start.size()) == start;
}

bool is_drive(std::string_view text) {
    return text.size() >= 2 && std::isalpha(static_cast<unsigned char>(text[0])) != 0 &&
           text[1] == ':';
}

// Length of the next name up to a separator.
std::size_t name_length(std::string_view text, bool verbatim) {
    const auto end = verbatim ? text.find('\\') : text.find_first_of("\\/");
    return end == std::string_view::npos ? text.size() : end;
}

// Splits the prefix off `path`; returns the number of bytes it takes.
std::size_t parse_prefix(std::string_view path, PrefixKind& kind) {
    if (starts_with(path, R"(\\?\)")) {
        const std::string_view rest = path.substr(4);
        if (starts_with(rest, R"(UNC\)")) {
            kind = PrefixKind::verbatim_unc;
            std::size_t used = 8;
            const std::size_t server = name_length(path.substr(used), true);
            used += server;
            if (used < path.size()) {
                used += 1 + name_length(path.substr(used + 1), true);
            }
            return used;
        }
        if (is_drive(rest) && (rest.size() == 2 || rest[2] == '\\')) {
            kind = PrefixKind::verbatim_disk;
            return 6;
        }
        kind = PrefixKind::verbatim;
        return 4 + name_length(rest, true);
    }
    if (starts_with(path, R"(\\.\)")) {
        kind = PrefixKind::device;
        return 4 + name_length(path.substr(4), false);
    }
    if (starts_with(path, R"(\\)")) {
        kind = PrefixKind::unc;
        std::size_t used = 2 + name_length(path.substr(2), false);
        if (used < path.size()) {
            used += 1 + name_length(path.substr(used + 1), false);
        }
        return used;
    }
    if (is_drive(path)) {
        kind = PrefixKind::disk;
        return 2;
    }
    kind = PrefixKind::none;
    return 0;
}

WindowsPath parse_windows_path(std::string_view path) {
    WindowsPath parsed;
    const std::size_t prefix_length = parse_prefix(path, parsed.kind);
    parsed.prefix = std::string(path.substr(0, prefix_length));
    const bool verbatim = is_verbatim(parsed.kind);
    const auto is_separator = [verbatim](char c) { return c == '\\' || (!verbatim && c == '/'); };

    std::string_view rest = path.substr(prefix_length);
    const bool physical_root = !rest.empty() && is_separator(rest.front());
    const bool implicit_root = parsed.kind == PrefixKind::unc || parsed.kind == PrefixKind::device;
    parsed.has_root = physical_root || implicit_root;

    bool first = true;
    while (!rest.empty()) {
        const std::size_t length = name_length(rest, verbatim);
        const std::string_view name = rest.substr(0, length);
        rest.remove_prefix(length < rest.size() ? length + 1 : length);
        if (name.empty()) {
            continue;
        }
        // "." means nothing inside an ordinary path; a leading one marks a relative path.
        const bool keep_dot = verbatim || (first && !parsed.has_root);
        if (name != "." || keep_dot) {
            parsed.names.emplace_back(name);
        }
        first = false;
    }
    return parsed;
}

std::string render(const WindowsPath& path) {
    std::string text = path.prefix;
    if (path.has_root) {
        text += '\\';
    }
    for (std::size_t i = 0; i < path.names.size(); ++i) {
        if (i > 0) {
            text += '\\';
        }
        text += path.names[i];
    }
    return text;
}

bool is_ordinary_name(std::string_view name) {
    if (name.empty() || name == "." || name == ".." || utf16_length(name) > 255) {
        return false;
    }
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 32 || std::string_view(R"("*/:<>?\|)").find(c) != std::string_view::npos) {
            return false;
        }
    }
    return name.back() != ' ' && name.back() != '.';
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::toupper(static_cast<unsigned char>(a[i])) !=
            std::toupper(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// "con.txt", "CON .log" and "aux..x" all name a device for DOS.
bool is_reserved_device_name(std::string_view name) {
    static constexpr std::array<std::string_view, 22> reserved = {
        "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
        "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};
    // The stem: the name without its last extension; a name starting with its only dot is
    // all stem.
    std::string_view stem = name;
    const auto last_dot = name.rfind('.');
    if (last_dot != std::string_view::npos && last_dot > 0) {
        stem = name.substr(0, last_dot);
    }
    stem = stem.substr(0, stem.find('.'));
    while (!stem.empty() && (stem.back() == ' ' || stem.back() == '.')) {
        stem.remove_suffix(1);
    }
    for (const auto device : reserved) {
        if (equals_ignoring_ascii_case(stem, device)) {
            return true;
        }
    }
    return false;
}

bool is_safe_to_drop_verbatim_prefix(const WindowsPath& path, std::string_view rendered) {
    if (path.kind != PrefixKind::verbatim_disk) {
        return false;
    }
    for (const auto& name : path.names) {
        if (!is_ordinary_name(name) || is_reserved_device_name(name)) {
            return false;
        }
    }
    return utf16_length(rendered) <= 260;
}

}  // namespace

std::string normalize_windows_path(std::string_view path) {
    const WindowsPath parsed = parse_windows_path(to_valid_utf8(path));
    std::string rendered = render(parsed);
    if (is_safe_to_drop_verbatim_prefix(parsed, rendered)) {
        rendered.erase(0, 4);
    }
    return rendered;
}

std::string normalize_posix_path(std::string_view path) {
    const std::string valid = to_valid_utf8(path);
    std::string_view rest = valid;
    const bool absolute = !rest.empty() && rest.front() == '/';
    std::string text = absolute ? "/" : "";
    bool first = true;
    bool wrote_name = false;
    while (!rest.empty()) {
        const std::size_t end = rest.find('/');
        const std::string_view name = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        if (name.empty() || (name == "." && !(first && !absolute))) {
            first = first && name.empty();
            continue;
        }
        first = false;
        if (wrote_name) {
            text += '/';
        }
        text += name;
        wrote_name = true;
    }
    return text;
}

std::string normalize_path(std::string_view path) {
#ifdef _WIN32
    return normalize_windows_path(path);
#else
    return normalize_posix_path(path);
#endif
}

}  // namespace tovak::server_control
