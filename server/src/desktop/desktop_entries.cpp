#include "desktop/desktop_entries.h"

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>

#include "util/text.h"

namespace tovak::desktop {

namespace fs = std::filesystem;
using util::trim;

namespace {

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// The escapes of a string value: \s \n \t \r \\.
std::string unescape_value(std::string_view value) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\' || i + 1 == value.size()) {
            out.push_back(value[i]);
            continue;
        }
        switch (value[++i]) {
            case 's':
                out.push_back(' ');
                break;
            case 'n':
                out.push_back('\n');
                break;
            case 't':
                out.push_back('\t');
                break;
            case 'r':
                out.push_back('\r');
                break;
            case '\\':
                out.push_back('\\');
                break;
            default:
                out.push_back('\\');
                out.push_back(value[i]);
        }
    }
    return out;
}

// The keys of the [Desktop Entry] group, values unescaped.
std::map<std::string, std::string> read_entry_group(const fs::path& file) {
    std::map<std::string, std::string> keys;
    std::ifstream in(file);
    std::string line;
    bool in_entry = false;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::string text = trim(line);
        if (text.empty() || text.front() == '#') continue;
        if (text.front() == '[') {
            in_entry = text == "[Desktop Entry]";
            continue;
        }
        if (!in_entry) continue;
        const auto eq = text.find('=');
        if (eq == std::string::npos) continue;
        keys.emplace(trim(text.substr(0, eq)), unescape_value(trim(text.substr(eq + 1))));
    }
    return keys;
}

std::string value_or_empty(const std::map<std::string, std::string>& keys, const std::string& key) {
    auto found = keys.find(key);
    return found == keys.end() ? std::string() : found->second;
}

struct Candidate {
    DesktopApp app;
    std::vector<std::string> names;  // lower-cased, the file name first
};

std::optional<Candidate> read_candidate(const fs::path& file, std::string id) {
    const auto keys = read_entry_group(file);
    if (value_or_empty(keys, "Type") != "Application") return std::nullopt;
    if (value_or_empty(keys, "Hidden") == "true") return std::nullopt;
    const std::string exec = value_or_empty(keys, "Exec");
    if (exec.empty()) return std::nullopt;
    Candidate candidate;
    candidate.app.id = std::move(id);
    candidate.app.file = file;
    candidate.app.terminal = value_or_empty(keys, "Terminal") == "true";
    const std::string chinese = value_or_empty(keys, "Name[zh_CN]");
    candidate.app.name = chinese.empty() ? value_or_empty(keys, "Name") : chinese;
    if (auto argv = exec_arguments(exec); argv && !argv->empty()) {
        candidate.app.argv = std::move(*argv);
    } else {
        return std::nullopt;
    }
    std::string stem = candidate.app.id.substr(0, candidate.app.id.size() - 8);
    candidate.names.push_back(ascii_lower(stem));
    for (const char* key : {"Name", "Name[zh_CN]", "Name[zh]", "GenericName", "GenericName[zh_CN]",
                            "GenericName[zh]"}) {
        const std::string value = trim(value_or_empty(keys, key));
        if (!value.empty()) candidate.names.push_back(ascii_lower(value));
    }
    return candidate;
}

std::vector<Candidate> installed_applications(const std::vector<fs::path>& dirs) {
    std::vector<Candidate> found;
    std::set<std::string> seen_ids;
    for (const auto& dir : dirs) {
        std::error_code ec;
        fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
        for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            const fs::path& file = it->path();
            if (file.extension() != ".desktop" || !it->is_regular_file(ec)) continue;
            std::string id = file.lexically_relative(dir).generic_string();
            for (char& c : id) {
                if (c == '/') c = '-';
            }
            // An entry of the same id in an earlier folder hides this one, even a hidden one.
            if (!seen_ids.insert(id).second) continue;
            if (auto candidate = read_candidate(file, std::move(id))) {
                found.push_back(std::move(*candidate));
            }
        }
    }
    return found;
}

}  // namespace

std::vector<fs::path> application_dirs(const fs::path& home,
                                       const std::optional<std::string>& data_home,
                                       const std::optional<std::string>& data_dirs) {
    std::vector<fs::path> dirs;
    const bool own_home = data_home && !data_home->empty() && data_home->front() == '/';
    dirs.push_back((own_home ? fs::path(*data_home) : home / ".local" / "share") / "applications");
    const std::string shared =
        data_dirs && !data_dirs->empty() ? *data_dirs : "/usr/local/share:/usr/share";
    for (const auto& dir : util::split(shared, ":")) {
        if (!dir.empty() && dir.front() == '/') dirs.push_back(fs::path(dir) / "applications");
    }
    return dirs;
}

tl::expected<DesktopApp, std::string> find_application(const std::vector<fs::path>& dirs,
                                                       std::string_view wanted) {
    const std::string key = ascii_lower(trim(wanted));
    if (key.empty()) return tl::unexpected(std::string("请写出应用的名称"));
    const auto apps = installed_applications(dirs);
    for (const auto& candidate : apps) {
        for (const auto& name : candidate.names) {
            if (name == key) return candidate.app;
        }
    }
    std::vector<const Candidate*> partial;
    for (const auto& candidate : apps) {
        for (const auto& name : candidate.names) {
            if (name.find(key) != std::string::npos) {
                partial.push_back(&candidate);
                break;
            }
        }
    }
    if (partial.size() == 1) return partial.front()->app;
    const std::string shown = util::escape_markdown(trim(wanted));
    if (partial.empty()) return tl::unexpected("没有找到名为“" + shown + "”的应用");
    std::string names;
    for (std::size_t i = 0; i < partial.size() && i < 8; ++i) {
        names += (i ? "、" : "") + ("“" + util::escape_markdown(partial[i]->app.name) + "”");
    }
    return tl::unexpected("有多个应用的名称包含“" + shown + "”：" + names + "，请写出完整名称");
}

tl::expected<std::vector<std::string>, std::string> exec_arguments(std::string_view exec) {
    // Split first: quoting decides what one argument is.
    struct Piece {
        std::string text;
        bool quoted = false;
    };
    std::vector<Piece> pieces;
    Piece current;
    bool started = false;
    bool in_quotes = false;
    for (std::size_t i = 0; i < exec.size(); ++i) {
        const char c = exec[i];
        if (in_quotes) {
            if (c == '\\' && i + 1 < exec.size() &&
                std::string_view("\"`$\\").find(exec[i + 1]) != std::string_view::npos) {
                current.text.push_back(exec[++i]);
            } else if (c == '"') {
                in_quotes = false;
            } else {
                current.text.push_back(c);
            }
        } else if (c == ' ' || c == '\t' || c == '\n') {
            if (started) pieces.push_back(std::move(current));
            current = Piece{};
            started = false;
        } else if (c == '"') {
            in_quotes = true;
            current.quoted = true;
            started = true;
        } else {
            current.text.push_back(c);
            started = true;
        }
    }
    if (in_quotes) return tl::unexpected(std::string("Exec 行的引号没有闭合"));
    if (started) pieces.push_back(std::move(current));

    std::vector<std::string> argv;
    for (const auto& piece : pieces) {
        if (piece.quoted) {
            argv.push_back(piece.text);
            continue;
        }
        std::string arg;
        bool removed_code = false;
        for (std::size_t i = 0; i < piece.text.size(); ++i) {
            if (piece.text[i] != '%' || i + 1 == piece.text.size()) {
                arg.push_back(piece.text[i]);
            } else if (piece.text[++i] == '%') {
                arg.push_back('%');
            } else {
                removed_code = true;
            }
        }
        // "%U" alone stands for the files to open; with none, the argument goes away.
        if (!(arg.empty() && removed_code)) argv.push_back(std::move(arg));
    }
    return argv;
}

}  // namespace tovak::desktop
