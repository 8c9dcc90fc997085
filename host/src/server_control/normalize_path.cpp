/*
 * Rewrites a path in one pass over its "/"-separated names, appending the kept ones to a fresh
 * string.
 */
#include "server_control/normalize_path.h"

#include "common/utf8.h"

namespace tovak::server_control {

std::string normalize_posix_path(std::string_view path) {
    const std::string valid = common::to_utf8_lossy(path);
    std::string_view rest = valid;
    const bool absolute = !rest.empty() && rest.front() == '/';
    std::string text = absolute ? "/" : "";
    bool first = true;
    bool wrote_name = false;
    while (!rest.empty()) {
        const std::size_t end = rest.find('/');
        const std::string_view name = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        // Empty names and "." are dropped, except a "." at the very start of a relative path:
        // "./a//./b/" becomes "./a/b", while "/./a" becomes "/a".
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

}  // namespace tovak::server_control
