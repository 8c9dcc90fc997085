/*
 * Writes and removes the desktop entry that starts the server with the user's session. Enabling
 * and disabling derive the entry's path with the same function, so a removal finds what an earlier
 * write left. Writing goes to a temporary neighbour first, which a rename then puts in place; file
 * errors come back as sentences for the user.
 */
#include "management/autostart.h"

#include <fstream>
#include <system_error>

namespace tovak::management {

namespace fs = std::filesystem;

fs::path autostart_dir(const fs::path& config_home) { return config_home / "autostart"; }

fs::path autostart_entry(const fs::path& dir) {
    return dir / (std::string(TOVAK_APP_ID) + ".server.desktop");
}

namespace {

// A quoted Exec argument: inside double quotes '"', '`', '$' and '\' are escaped with a
// backslash; then, since Exec is a string value, every backslash is doubled once more and
// '%' (a field code) is written "%%".
std::string exec_argument(const std::string& arg) {
    std::string quoted = "\"";
    for (char c : arg) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
        quoted.push_back(c);
    }
    quoted.push_back('"');
    // Second pass: a '$' arrives as \$ and leaves as \\$, and one backslash of the path ends up as
    // four. A raw line break would end the Exec line, so it is written as \n.
    std::string out;
    for (char c : quoted) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '%')
            out += "%%";
        else if (c == '\n')
            out += "\\n";
        else
            out.push_back(c);
    }
    return out;
}

}  // namespace

std::string autostart_desktop_text(const fs::path& server_binary) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Tovak助手后台服务\n"
           "Comment=开机启动Tovak助手的后台服务\n"
           "Exec=" +
           exec_argument(server_binary.string()) +
           "\n"
           "Terminal=false\n"
           "NoDisplay=true\n"
           "X-GNOME-Autostart-enabled=true\n";
}

tl::expected<void, std::string> enable_autostart(const fs::path& dir,
                                                 const fs::path& server_binary) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return tl::unexpected("无法创建目录 " + dir.string() + ": " + ec.message());
    const fs::path entry = autostart_entry(dir);
    // In the same folder, so the rename stays within one file system and can replace an older
    // entry in one step.
    const fs::path temp = entry.string() + ".tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << autostart_desktop_text(server_binary);
        // Flushing brings buffered write errors out before the test. The block then closes the
        // file ahead of the rename.
        out.flush();
        if (!out) {
            fs::remove(temp, ec);
            return tl::unexpected("无法写入 " + temp.string());
        }
    }
    fs::permissions(temp, fs::perms::owner_read | fs::perms::owner_write, ec);
    fs::rename(temp, entry, ec);
    if (ec) {
        fs::remove(temp, ec);
        return tl::unexpected("无法写入 " + entry.string());
    }
    return {};
}

tl::expected<void, std::string> disable_autostart(const fs::path& dir) {
    std::error_code ec;
    // A missing file makes remove return false with ec left clear, so it is not an error here.
    fs::remove(autostart_entry(dir), ec);
    if (ec)
        return tl::unexpected("无法删除 " + autostart_entry(dir).string() + ": " + ec.message());
    return {};
}

}  // namespace tovak::management
